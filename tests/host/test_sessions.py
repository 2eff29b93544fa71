"""Session ids, the current conversation in the state database (read back with
sqlite3), and the runtime's model providers."""

import json
import re
import sqlite3
import unittest

import host_case
import vey_host

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Sessions(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.answers("openai", {"text": "Answer."}, repeat=True)
        self.state_db = self.database()
        self.runtime = self.start(state_db=self.state_db)
        self.register_agent(self.runtime)

    def conversations(self):
        rows = host_case.query(self.state_db, "SELECT session_id, scope, messages_json FROM conversations "
                                              "ORDER BY session_id")
        return [(session, scope, [m["content_blocks"][0][1]["text"] for m in json.loads(messages)])
                for session, scope, messages in rows]

    def test_session_id(self):
        first = self.lib.text("vey_get_session_id", self.runtime)
        self.assertRegex(first, UUID4)
        self.assertEqual(self.lib.text("vey_get_session_id", self.runtime), first)
        self.lib.call("vey_set_session_id", self.runtime, 'any "text" at all')
        self.assertEqual(self.lib.text("vey_get_session_id", self.runtime), 'any "text" at all')

    def test_what_each_call_keeps_and_saves(self):
        # (call, its arguments, saved by the call, kept as the current conversation)
        cases = [
            ("vey_invoke", [], False, True),
            ("vey_invoke_ext", [0, 1], False, True),
            ("vey_invoke_ext", [7, 0], True, False),
            ("vey_generate", [], True, True),
            ("vey_generate_ext", [0, 0], False, False),
            ("vey_generate_ext", [1, 1], True, True),
        ]
        for index, (function, flags, saved, kept) in enumerate(cases):
            with self.subTest(function=function, flags=flags):
                session = "s%d" % index
                self.lib.call("vey_set_session_id", self.runtime, session)
                text = "input %d" % index
                self.assertNotIn("error", self.lib.json(function, self.runtime, "helper", text, *flags))
                stored = [row for row in self.conversations() if row[0] == session]
                self.assertEqual(stored, [(session, None, ["You are terse.", text, "Answer."])] if saved else [])
                # Saving now stores the current conversation: this call's when it kept it.
                self.lib.call("vey_set_session_id", self.runtime, session + "-current")
                self.assertEqual(self.lib.call("vey_save_conversation", self.runtime, None), 0)
                current = [row[2] for row in self.conversations() if row[0] == session + "-current"]
                if kept:
                    self.assertEqual(current, [["You are terse.", text, "Answer."]])
                else:
                    self.assertNotEqual(current, [["You are terse.", text, "Answer."]])

    def test_save_and_load(self):
        self.assertEqual(self.lib.call("vey_save_conversation", self.runtime, None), 0)
        self.assertEqual(self.conversations(), [])  # nothing to save yet
        self.lib.call("vey_set_session_id", self.runtime, "A")
        self.lib.json("vey_invoke", self.runtime, "helper", "first question")
        self.assertEqual(self.lib.call("vey_save_conversation", self.runtime, "team"), 0)
        self.assertEqual(self.conversations(), [("A", "team", ["You are terse.", "first question", "Answer."])])

        self.lib.call("vey_set_session_id", self.runtime, "B")
        self.lib.json("vey_invoke", self.runtime, "helper", "second question")
        self.assertEqual(self.lib.call("vey_load_conversation", self.runtime, "never saved"), 1)
        self.assertEqual(self.lib.text("vey_get_session_id", self.runtime), "B")
        self.assertEqual(self.lib.call("vey_load_conversation", self.runtime, "A"), 0)
        self.assertEqual(self.lib.text("vey_get_session_id", self.runtime), "A")
        self.lib.call("vey_set_session_id", self.runtime, "C")
        self.lib.call("vey_save_conversation", self.runtime, None)
        self.assertEqual(self.conversations()[-1], ("C", None, ["You are terse.", "first question", "Answer."]))

    def test_events_reach_the_database(self):
        state_db = self.database()
        runtime = self.lib.init(vey_host.config(state_db, [("m", host_case.PROVIDERS["openai"](self.fake))]))
        self.register_agent(runtime)
        self.lib.call("vey_set_session_id", runtime, "events")
        self.lib.json("vey_invoke", runtime, "helper", "hi")
        self.lib.shutdown(runtime)
        kinds = [json.loads(payload)[0] for (payload,) in host_case.query(
            state_db, "SELECT payload FROM events WHERE session_id = 'events' ORDER BY timestamp")]
        self.assertIn("Llm_request_sent", kinds)
        self.assertIn("Llm_response_received", kinds)


class Without_persistence(host_case.Runtime_case):
    def test_a_database_that_cannot_be_set_up(self):
        # A database whose tables cannot be made: the runtime runs without
        # persistence.
        path = self.database()
        with sqlite3.connect(path) as db:
            db.executescript("CREATE VIEW conversations AS SELECT 1 AS x; CREATE TABLE events (x);")
        self.answers("openai", {"text": "Answer."})
        runtime = self.start(state_db=path)
        self.register_agent(runtime)
        self.lib.json("vey_invoke", runtime, "helper", "hi")
        self.assertEqual(self.lib.call("vey_save_conversation", runtime, None), 0)
        self.assertEqual(self.lib.call("vey_load_conversation", runtime, "any"), 1)


class Providers(host_case.Runtime_case):
    def test_default_provider(self):
        runtime = self.start()
        self.assertEqual(self.lib.json("vey_list_llm_providers", runtime), ["default"])
        self.assertEqual(self.lib.call("vey_set_default_llm_provider", runtime, "default"), 0)
        self.assertEqual(self.lib.call("vey_set_default_llm_provider", runtime, "main"), -1)


if __name__ == "__main__":
    unittest.main()
