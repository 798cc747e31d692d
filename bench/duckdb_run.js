// Runs SQL statements in DuckDB on one thread, for compare_formats.py: it writes the Parquet
// input and is the peer that converts it to JSON lines. Prints one JSON line with the seconds
// and CPU seconds of the last statement alone, so that loading Node.js and DuckDB is not
// counted against it. Usage: node duckdb_run.js SQL...
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

(async () => {
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const conn = await db.connect();
  const statements = process.argv.slice(2);
  let seconds = 0;
  let cpu = 0;
  for (const sql of statements) {
    const t0 = process.hrtime.bigint();
    const c0 = process.cpuUsage();
    await conn.run(sql);
    const c = process.cpuUsage(c0);
    seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    cpu = (c.user + c.system) / 1e6;
  }
  console.log(JSON.stringify({ seconds, cpu }));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
