"""Skills registered by the host, their listing, the user's activation, and
their effect on the request a model receives."""

import unittest

import host_case


def skill(skill_id, **fields):
    result = {"schema_version": 1, "id": skill_id, "name": skill_id.title(), "description": "about " + skill_id}
    result.update(fields)
    return {k: v for k, v in result.items() if v is not None}


class Registration(host_case.Runtime_case):
    def test_codes_and_listing(self):
        runtime = self.start()
        cases = [
            ("plain", skill("b"), 0),
            ("same id", skill("b", name="Other"), -3),
            ("not JSON", "{", -1),
            ("version as text", skill("c", schema_version="1"), -2),
            ("any version", skill("c", schema_version=2), 0),
            ("without description", skill("d", description=None), -2),
            ("without id", skill("x", id=None), -2),
            ("without name", skill("a", name=None), 0),
            ("unknown zone", skill("e", system_prompt_override={"zone": "global", "text": "x"}), -2),
            ("zone in capitals", skill("e", system_prompt_override={"zone": "BOTH", "stable": "s", "volatile": "v"}),
             0),
            ("zone without its text", skill("f", system_prompt_override={"zone": "volatile"}), -2),
            ("override of another type", skill("f", system_prompt_override=3), -2),
            ("filter and trigger of other types", skill("f", tool_filter=1, trigger=[]), 0),
        ]
        for name, descriptor, code in cases:
            with self.subTest(name):
                self.assertEqual(self.lib.call("vey_register_skill", runtime, descriptor), code)
        self.assertEqual(self.lib.text("vey_list_skills", runtime),
                         '[{"id":"a","name":"a","description":"about a"},{"id":"b","name":"B","description":"about b"},'
                         '{"id":"c","name":"C","description":"about c"},{"id":"e","name":"E","description":"about e"},'
                         '{"id":"f","name":"F","description":"about f"}]')

    def test_user_activated(self):
        runtime = self.start()
        self.assertEqual(self.lib.json("vey_get_user_activated_skills", runtime), [])
        cases = [
            ('["b", 3, null, "a"]', 0, ["b", "a"]),
            ("nope", -1, ["b", "a"]),
            ('{"b": 1}', 0, []),
            ('["x"]', 0, ["x"]),
            ('"x"', 0, []),
        ]
        for text, code, ids in cases:
            with self.subTest(text):
                self.assertEqual(self.lib.call("vey_set_user_activated_skills", runtime, text), code)
                self.assertEqual(self.lib.json("vey_get_user_activated_skills", runtime), ids)


class Effect(host_case.Runtime_case):
    def request_after(self, skills, activated=None, text="hello"):
        """The system prompt and tool names of the request an invocation sends."""
        self.fake.reset()
        self.answers("openai", {"text": "ok"})
        runtime = self.start()
        for descriptor in skills:
            self.assertEqual(self.lib.call("vey_register_skill", runtime, descriptor), 0)
        if activated is not None:
            self.lib.call("vey_set_user_activated_skills", runtime, activated)
        self.register_agent(runtime, tools=["add", "sub"])
        self.lib.json("vey_invoke", runtime, "helper", text)
        [body] = self.bodies()
        return body["messages"][0]["content"], [t["function"]["name"] for t in body.get("tools", [])]

    def test_effects(self):
        brief = skill("brief", system_prompt_override="Be brief.", tool_filter="Only  add ,", trigger="Manual")
        cases = [
            ("no skill", [], None, ("You are terse.", ["add", "sub"])),
            ("manual skill not activated", [brief], None, ("You are terse.", ["add", "sub"])),
            ("manual skill activated", [brief], '["brief"]', ("Be brief.", ["add"])),
            ("automatic filter", [skill("auto", tool_filter="Except sub")], None, ("You are terse.", ["add"])),
            ("filter keyword in lower case", [skill("auto", tool_filter="only add")], None,
             ("You are terse.", ["add", "sub"])),
            ("keyword trigger never matches", [skill("kw", system_prompt_override="K.", trigger="Keyword hello")],
             None, ("You are terse.", ["add", "sub"])),
            ("volatile override", [skill("v", system_prompt_override={"zone": "volatile", "text": "Vol."},
                                         trigger="Manual")], '["v"]', ("Vol.", ["add", "sub"])),
        ]
        for name, skills, activated, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.request_after(skills, activated), expected)


if __name__ == "__main__":
    unittest.main()
