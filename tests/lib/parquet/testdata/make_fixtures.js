// Writes the small Parquet fixtures of the reader's tests with DuckDB, an independent writer.
// Run from this folder: NODE_PATH=<npm cache>/node_modules node make_fixtures.js
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

const fixtures = {
  // Two row groups (the writer's smallest is 2048 rows); the columns are stored b before a.
  'two_groups.parquet': [
    `SELECT (i * 10)::INTEGER AS b, 'row ' || i AS a FROM range(4096) t(i)`,
    'ROW_GROUP_SIZE 2048, COMPRESSION snappy',
  ],
  // Nested shapes with nulls and empties, and the logical types that need care in JSON.
  'shapes.parquet': [
    `SELECT * FROM (VALUES
      (1, {'x': 1, 'y': 'one'}, [1, 2, NULL], MAP {'k': 10, 'l': NULL}, 12.34::DECIMAL(9,2),
       (-9223372036854775807 - 1)::BIGINT, 18446744073709551615::UBIGINT, DATE '1969-12-31',
       TIMESTAMP '1969-12-31 23:59:59.5', TIMESTAMPTZ '2024-02-29 12:00:00+00', TIME '01:02:03.25',
       '01234567-89ab-cdef-0123-456789abcdef'::UUID, '\\x00\\xFF<&>'::BLOB, 'tab\tquote"<&>',
       [[1], [], NULL], -0.000001::DECIMAL(38,10)),
      (2, NULL, [], MAP {}, NULL, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (3, {'x': NULL, 'y': NULL}, NULL, NULL, -0.05::DECIMAL(9,2), 9223372036854775807, 1,
       DATE '2000-03-01', TIMESTAMP '2262-04-11 23:47:16', NULL, NULL, NULL, ''::BLOB, '',
       [NULL, [3, 4]], 12345678901234567890123456.7890123456::DECIMAL(38,10))
    ) t(id, st, li, ma, de, i64, u64, da, ts, tz, ti, uu, bl, s, ll, big)`,
    'COMPRESSION zstd',
  ],
};

// Seeds of the reader's fuzz target: small files in other encodings, page versions and codecs.
const seeds = {
  'v2_gzip.parquet': [
    `SELECT i, 'name ' || (i % 7) AS s, [i, NULL] AS l, i / 3.0 AS d FROM range(40) t(i)`,
    "PARQUET_VERSION v2, COMPRESSION gzip",
  ],
  'dictionary_brotli.parquet': [
    `SELECT (i % 3)::TINYINT AS t, {'a': i % 2 = 0, 'b': [{'c': i}]} AS n FROM range(30) t(i)`,
    'COMPRESSION brotli',
  ],
  'lz4_nulls.parquet': [
    `SELECT CASE WHEN i % 2 = 0 THEN NULL ELSE i END AS maybe, MAP {i: 'v'} AS m FROM range(20) t(i)`,
    'COMPRESSION lz4_raw',
  ],
};

(async () => {
  const conn = await (await DuckDBInstance.create(':memory:')).connect();
  await conn.run("SET TimeZone = 'UTC'");
  for (const [name, [query, options]] of Object.entries(fixtures)) {
    await conn.run(`COPY (${query}) TO '${name}' (FORMAT parquet, ${options})`);
  }
  for (const [name, [query, options]] of Object.entries(seeds)) {
    await conn.run(`COPY (${query}) TO '../../../fuzz/corpus/parquet/${name}' (FORMAT parquet, ${options})`);
  }
})();
