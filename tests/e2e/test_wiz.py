#!/usr/bin/python3
"""The wiz adapter through the real executable, against a scripted GraphQL API served over
HTTPS on loopback, with the stand-in platform recording what arrives: a query that names its
connection by an alias is read over two pages, the next poll filters from the newest record, a
query that is not GraphQL is refused at the start, the secret is printed nowhere, and an
interrupt while a request hangs ends the collector promptly."""

import json
import unittest

import harness
import test_security

QUERY = """query Issues($after: String, $filterBy: IssueFilters) {
  # the connection is named by its alias
  found: issues(first: 2, after: $after, filterBy: $filterBy) @include(if: true) {
    nodes { id createdAt n }
    pageInfo { hasNextPage endCursor }
  }
}"""
SECRET = "wiz-e2e-s3cret-77a1"


def page(records, end=None):
    info = {"hasNextPage": end is not None, "endCursor": end}
    return {"data": {"found": {"nodes": records, "pageInfo": info}}}


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class Wiz(unittest.TestCase):
    setUp = test_security.Security.setUp
    tearDown = test_security.Security.tearDown
    vendor = test_security.Security.vendor
    start = test_security.Security.start
    names = test_security.Security.names
    hang_and_interrupt = test_security.Security.hang_and_interrupt
    finish_hung = test_security.Security.finish_hung
    stop = test_security.Security.stop

    def keys(self, v, query=QUERY):
        return {"client_id": "e2e-client", "client_secret": SECRET, "url": v.url + "/graphql",
                "token_url": v.url + "/oauth/token", "query": query, "time_field": "createdAt",
                "id_field": "id", "data_path": ["data", "found", "nodes"],
                "variables": {"filterBy": {"severity": ["HIGH"]}}}

    def test_wiz(self):
        queries = []

        def answer(req, n):
            if req["path"] == "/oauth/token":
                return 200, test_security.JSON, {"access_token": "wiz-e2e-access",
                                                 "expires_in": 3600}
            queries.append(json.loads(req["body"]))
            if len(queries) == 1:
                return 200, test_security.JSON, page(
                    [{"id": "i2", "createdAt": "2026-03-10T10:00:02Z", "n": "wiz-2"},
                     {"id": "i1", "createdAt": "2026-03-10T10:00:01Z", "n": "wiz-1"}], "p2")
            if len(queries) == 2:
                return 200, test_security.JSON, page(
                    [{"id": "i3", "createdAt": "2026-03-10T10:00:03Z", "n": "wiz-3"}])
            return 200, test_security.JSON, page(
                [{"id": "i3", "createdAt": "2026-03-10T10:00:03Z", "n": "wiz-3-again"}])

        wiz = self.vendor(answer)
        run = self.start("wiz", "wiz", self.keys(wiz))
        hung, hung_run = self.hang_and_interrupt("wiz", self.keys, SECRET)
        self.finish_hung(hung, hung_run, SECRET)
        want = ["wiz-2", "wiz-1", "wiz-3"]
        self.assertTrue(self.s.wait_for(lambda: len(queries) >= 3, 150), run.output()[-3000:])
        self.assertEqual(self.names(), want)
        self.stop(run, SECRET)
        self.assertEqual(self.names(), want)
        self.assertNotIn("after", queries[0]["variables"])
        self.assertEqual(queries[1]["variables"]["after"], "p2")
        first = queries[0]["variables"]["filterBy"]
        self.assertEqual(first["severity"], ["HIGH"])
        self.assertEqual(queries[1]["variables"]["filterBy"], first)
        self.assertEqual(queries[2]["variables"]["filterBy"],
                         {"severity": ["HIGH"], "createdAt": {"after": "2026-03-10T10:00:03Z"}})
        for r in wiz.requests("/graphql"):
            self.assertEqual(r["headers"].get("Authorization"), "Bearer wiz-e2e-access")
        self.assertEqual(self.s.problems, [])

    def test_invalid_query(self):
        wiz = self.vendor(lambda req, n: (500, test_security.JSON, {}))
        run = self.start("wiz", "wiz-bad", self.keys(wiz, "query { issues(first: 2 { id } }"))
        self.assertEqual(run.wait(60), 1, run.output()[-3000:])
        self.assertIn("invalid query: line 1, column 25: expected a name, found \"{\"",
                      run.output())
        self.assertNotIn(SECRET, run.output())
        self.assertEqual(wiz.requests(), [])


if __name__ == "__main__":
    unittest.main()
