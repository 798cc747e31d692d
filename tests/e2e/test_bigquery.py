#!/usr/bin/python3
"""The "bigquery" adapter of the real executable against a scripted BigQuery (reached through
BIGQUERY_EMULATOR_HOST) whose token endpoint verifies every RS256 assertion. The promise under
test: a query job still running is waited for, every row of every page arrives as the
documented JSON (typed, nested and repeated columns), a one-time load ends by itself, and a
failed page stops the adapter without a further run."""

import json
import os
import sys
import time
import unittest

import harness
import standin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import google_standin  # noqa: E402

TABLE = [
    {"name": "id", "type": "INTEGER", "mode": "REQUIRED"},
    {"name": "score", "type": "FLOAT"},
    {"name": "ok", "type": "BOOLEAN"},
    {"name": "at", "type": "TIMESTAMP"},
    {"name": "amount", "type": "NUMERIC"},
    {"name": "who", "type": "RECORD", "fields": [
        {"name": "name", "type": "STRING"},
        {"name": "roles", "type": "STRING", "mode": "REPEATED"}]},
    {"name": "tags", "type": "STRING", "mode": "REPEATED"},
    {"name": "note", "type": "STRING"},
]
# The query selects the table's columns in another order.
COLUMNS = [TABLE[6], TABLE[0], TABLE[5], TABLE[3], TABLE[1], TABLE[2], TABLE[4], TABLE[7]]


def row(tags, n, who, at, score, ok, amount, note):
    return [{"v": [{"v": t} for t in tags]}, {"v": n},
            {"v": {"f": [{"v": who[0]}, {"v": [{"v": r} for r in who[1]]}]}},
            {"v": at}, {"v": score}, {"v": ok}, {"v": amount}, {"v": note}]


ROWS = [
    row(["a", "b"], "1", ("ann", ["admin"]), "1.700000000123456E9", "0.5", "true",
        "12345678901234567890.123456789", "first"),
    row([], "-2", ("bob", []), "-62135596800.0", "1e300", "false", "0", None),
    row(["c"], "9007199254740993", ("cy", ["x", "y"]), "253402300799.999999", "NaN", "true",
        "-1.5", ""),
]
WANT = [
    {"id": 1, "score": 0.5, "ok": True, "at": "2023-11-14T22:13:20.123456Z",
     "amount": "12345678901234567890.123456789",
     "who": {"name": "ann", "roles": ["admin"]}, "tags": ["a", "b"], "note": "first"},
    {"id": -2, "score": 1e300, "ok": False, "at": "0001-01-01T00:00:00Z", "amount": "0",
     "who": {"name": "bob", "roles": []}, "tags": [], "note": None},
    {"id": 9007199254740993, "score": "NaN", "ok": True, "at": "9999-12-31T23:59:59.999999Z",
     "amount": "-1.5", "who": {"name": "cy", "roles": ["x", "y"]}, "tags": ["c"], "note": ""},
]


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class BigQueryTest(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.g = google_standin.GoogleStandin()
        self.g.require_token = True
        self.g.scope = "https://www.googleapis.com/auth/bigquery"
        self.g.tables[("data-project", "logs", "events")] = TABLE
        self.runs = harness.Runs(self.s, self.g.private_key_body(),
                                 BIGQUERY_EMULATOR_HOST=self.g.host)

    def tearDown(self):
        self.runs.close()
        self.g.close()
        self.s.stop()
        self.assertEqual(self.g.problems, [])

    def start(self, **extra):
        return self.runs.start("bigquery", {
            "project_id": "run-project", "bigquery_project": "data-project",
            "dataset_name": "logs", "table_name": "events",
            "sql_query": "SELECT tags, id, who, at, score, ok, amount, note FROM logs.events",
            "service_account_creds": json.dumps(self.g.service_account()), **extra})

    def records(self):
        out = []
        for r in self.s.snapshot():
            j = r.get("j")
            out.append(json.loads(j) if isinstance(j, (bytes, str)) else j)
        return out

    def test_rows_of_a_pending_job_arrive_as_documented_json_and_a_one_time_load_ends(self):
        self.g.query = google_standin.Query(COLUMNS, ROWS, page_size=2, polls=2)
        run = self.start(query_interval="1h", is_one_time_load="true")
        code = run.wait(60)
        out = run.output()
        self.assertTrue(self.s.wait_for(lambda: self.s.count() == 3, 10), out[-3000:])
        self.assertEqual(self.records(), WANT)
        self.assertEqual(len(self.g.jobs), 1)
        self.assertEqual(self.g.jobs[0][0], "run-project")
        self.assertNotIn("bigquery error", out)
        self.assertNotIn(self.g.private_key_body(), out)
        self.assertEqual(code, 0, out[-3000:])

    def test_a_failing_second_page_stops_the_adapter_without_another_run(self):
        self.g.query = google_standin.Query(COLUMNS, ROWS, page_size=2, polls=0, fail_page=1)
        run = self.start(query_interval="1s")
        run.wait(60)
        out = run.output()
        self.assertIn("bigquery error: unexpected status code 500", out)
        time.sleep(2)
        self.assertEqual(len(self.g.jobs), 1)
        # The rows of the first page were shipped before the failure.
        self.assertEqual(self.records(), WANT[:2])


if __name__ == "__main__":
    unittest.main()
