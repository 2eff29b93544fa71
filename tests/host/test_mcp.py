"""The MCP functions: a runtime made by vey_init starts no MCP server, so
every valid id is not found; invalid ids and unknown runtimes get their own
replies."""

import unittest

import host_case

FUNCTIONS = ("vey_mcp_server", "vey_mcp_list_tools")


def category_reply(message):
    # {"error": ...} holding the escaped compact JSON of an Invalid_input.
    return '{"error": "[\\"Invalid_input\\",\\"%s\\"]"}' % message


class McpFunctions(host_case.Runtime_case):
    def test_server_ids_are_checked_then_looked_up(self):
        forbidden = "server_id: contains forbidden characters (allowed: [A-Za-z0-9_-#])"
        cases = [
            ("", "server_id: empty string"),
            ("a" * 65, "server_id: length 65 exceeds 64"),
            ("my.server", forbidden),
            ('we"ather', forbidden),
            ("weather#1", "MCP server 'weather#1' not found"),
            ("A" * 64, "MCP server '%s' not found" % ("A" * 64)),
        ]
        runtime = self.start()
        for function in FUNCTIONS:
            for server_id, message in cases:
                with self.subTest(function=function, server_id=server_id):
                    self.assertEqual(self.lib.text(function, runtime, server_id), category_reply(message))

    def test_unknown_runtime_and_missing_id(self):
        runtime = self.start()
        for function in FUNCTIONS:
            with self.subTest(function=function):
                self.assertEqual(self.lib.json(function, self.lib.unknown_handle(), "weather#1"),
                                 {"error": "Invalid runtime handle"})
                self.assertIsNone(self.lib.text(function, runtime, None))


if __name__ == "__main__":
    unittest.main()
