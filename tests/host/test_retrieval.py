"""Documents added through vey_add_documents and questions answered with
vey_invoke_with_rag, over the in-memory SQLite store (with the real vector
extension) and over a configured HNSW store, against the fake model server's
embeddings: the exact prompt the model receives and the exact replies."""

import json
import os
import unittest

import host_case
import vey_host

VEC0 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "node_modules",
                    "sqlite-vec-linux-x64", "vec0.so")

# store name: extra configuration keys of the runtime
STORES = {
    "sqlite": {},
    "hnsw": {"vector_store": {"backend": "hnsw", "dimension": 3}},
}

DOCUMENTS = [
    {"id": "a", "content": "Alpha facts", "metadata": {"page": 1}},
    {"id": "b", "content": "Beta facts"},
    {"id": "c", "content": "Alpha-ish"},
]
VECTORS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.9, 0.1, 0.0]]


def embeddings(*vectors):
    return {"embeddings": {"vectors": list(vectors)}}


def answer(text):
    return {"openai": {"text": text}}


class Retrieval(host_case.Runtime_case):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        assert cls.lib.set_vec_extension_path(VEC0) == 0

    def runtime(self, store):
        runtime = self.start(**STORES[store])
        self.register_agent(runtime)
        return runtime

    def add(self, runtime, documents):
        return self.lib.call("vey_add_documents", runtime, json.dumps(documents))

    def rag(self, runtime, query, top_k="4", agent="helper"):
        return self.lib.text("vey_invoke_with_rag", runtime, agent, query, top_k)

    def prompt(self):
        """The last user message of the last chat request."""
        chats = [json.loads(r["body"]) for r in self.fake.requests() if r["target"].endswith("/chat/completions")]
        return chats[-1]["messages"][-1]["content"]

    def embedded(self):
        """The inputs of every embedding request, in order."""
        return [json.loads(r["body"])["input"] for r in self.fake.requests() if r["target"].endswith("/embeddings")]

    def test_the_prompt_holds_the_nearest_documents(self):
        for store in STORES:
            with self.subTest(store):
                self.fake.reset()
                self.fake.script({"responses": [embeddings(*VECTORS), embeddings([1.0, 0.0, 0.0]),
                                                answer("Alpha it is.")]})
                runtime = self.runtime(store)
                self.assertEqual(self.add(runtime, DOCUMENTS), 0)
                reply = json.loads(self.rag(runtime, "what about alpha?", "2"))
                self.assertEqual(reply["text"], "Alpha it is.")
                self.assertNotIn("status", reply)
                self.assertEqual(self.prompt(), "Context:\nAlpha facts\n\nAlpha-ish\n\nQuestion: what about alpha?")
                self.assertEqual(self.embedded(), [["Alpha facts", "Beta facts", "Alpha-ish"], ["what about alpha?"]])

    def test_documents_without_ids_never_replace_others(self):
        for store in STORES:
            with self.subTest(store):
                self.fake.reset()
                self.fake.script({"responses": [embeddings([1.0, 0.0, 0.0], [0.0, 1.0, 0.0]),
                                                embeddings([0.0, 0.0, 1.0], [1.0, 1.0, 0.0]),
                                                embeddings([1.0, 1.0, 1.0]), answer("ok")]})
                runtime = self.runtime(store)
                # "doc_0" is taken by the host, "doc_1" by the first generated id.
                self.assertEqual(self.add(runtime, [{"id": "doc_0", "content": "first"}, "second"]), 0)
                self.assertEqual(self.add(runtime, ["third", 42]), 0)
                self.rag(runtime, "all", "10")
                context = self.prompt()[len("Context:\n"):-len("\n\nQuestion: all")]
                self.assertEqual(sorted(context.split("\n\n")), ["42", "first", "second", "third"])

    def test_top_k(self):
        many = [[1.0, i / 10.0, 0.0] for i in range(5)]
        for store, top_k, expected in [("sqlite", "abc", 4), ("hnsw", "-1x", 4), ("hnsw", "+2", 2),
                                       ("hnsw", "5000", 5)]:
            with self.subTest(store=store, top_k=top_k):
                self.fake.reset()
                self.fake.script({"responses": [embeddings(*many), embeddings([1.0, 0.0, 0.0]), answer("ok")]})
                runtime = self.runtime(store)
                self.assertEqual(self.add(runtime, ["d%d" % i for i in range(5)]), 0)
                self.assertEqual(json.loads(self.rag(runtime, "q", top_k))["text"], "ok")
                self.assertEqual(self.prompt().count("\n\n"), expected)

    def test_the_sqlite_store_reports_a_k_it_refuses(self):
        self.fake.script({"responses": [embeddings(*VECTORS), embeddings([1.0, 0.0, 0.0])]})
        runtime = self.runtime("sqlite")
        self.assertEqual(self.add(runtime, DOCUMENTS), 0)
        error = json.loads(json.loads(self.rag(runtime, "q", "5000"))["error"])
        self.assertEqual(error[0], "Internal")
        self.assertTrue(error[1].startswith("SQLite: search: "), error)
        self.assertIn("4096", error[1])
        self.assertEqual(self.embedded(), [["Alpha facts", "Beta facts", "Alpha-ish"], ["q"]])

    def test_without_documents_the_query_goes_bare(self):
        self.fake.script({"responses": [answer("plain"), embeddings([1.0, 0.0, 0.0]), answer("still plain")]})
        runtime = self.runtime("sqlite")
        self.assertEqual(self.add(runtime, []), 0)
        self.assertEqual(self.add(runtime, {"not": "a list"}), 0)
        self.assertEqual(json.loads(self.rag(runtime, "hello?"))["text"], "plain")
        self.assertEqual(self.prompt(), "hello?")
        self.assertEqual(self.embedded(), [])
        # An empty HNSW store is searched and finds nothing.
        hnsw = self.runtime("hnsw")
        self.assertEqual(json.loads(self.rag(hnsw, "hello again?"))["text"], "still plain")
        self.assertEqual(self.prompt(), "hello again?")

    def test_failures(self):
        gone = self.lib.unknown_handle()
        self.assertEqual(self.add(gone, ["x"]), -1)
        self.assertEqual(self.rag(gone, "q"), '{"error":"runtime handle not found"}')

        runtime = self.runtime("sqlite")
        # An error message with a quote comes back escaped inside valid JSON.
        reply = json.loads(self.rag(runtime, "q", "4", agent='no"such'))
        self.assertEqual(reply, {"error": '["Invalid_input","Agent not found: no\\"such"]'})
        self.assertEqual(self.lib.call("vey_add_documents", runtime, "not json"), -5)
        self.fake.script({"responses": [{"status": 500, "body": "down"}, embeddings(),
                                        embeddings([1.0, 0.0])]})
        self.assertEqual(self.add(runtime, ["x"]), -2)
        self.assertEqual(self.add(runtime, ["x"]), -3)
        self.assertEqual(self.add(runtime, ["x", "y"]), -5)  # fewer vectors than documents

        # Vectors that do not fit a configured HNSW store.
        self.fake.reset()
        self.fake.script({"responses": [embeddings([1.0, 0.0]), embeddings([1.0, 0.0])]})
        hnsw = self.runtime("hnsw")
        self.assertEqual(self.add(hnsw, ["x"]), -4)
        reply = json.loads(self.rag(hnsw, "q"))
        self.assertEqual(reply, {"error": "exception: Vector_store.search: query dimension mismatch (expected 3, got 2)"})


class Without_extension(unittest.TestCase):
    def test_documents_need_the_extension_file(self):
        code = ("rt = lib.init(vey_host.config(':memory:', [('m', vey_host.openai_provider(%r))]))\n"
                "print(json.dumps(lib.call('vey_add_documents', rt, '[\"x\"]')))\n"
                "lib.shutdown(rt)\n")
        fake = host_case.shared_fake()
        fake.reset()
        fake.script({"default": embeddings([1.0, 0.0])})
        env = {k: v for k, v in os.environ.items() if k != "VEY_VEC_EXTENSION_PATH"}
        self.assertEqual(vey_host.run_host(code % fake.url("/v1"), env), -5)
        self.assertEqual(len(fake.requests()), 1)


if __name__ == "__main__":
    unittest.main()
