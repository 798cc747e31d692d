// Compares our JSON lines of Parquet files with the values DuckDB reads from the same files.
// Usage: node duckdb_compare.js OURS_DIR FILE.parquet...  (OURS_DIR/NAME.jsonl holds our rows)
// DuckDB's values are turned into the JSON forms our reader documents; numbers are compared by
// their text where they are exact (integers, decimals) and by value where they are binary.
'use strict';
const fs = require('fs');
const path = require('path');
const { DuckDBInstance } = require('@duckdb/node-api');

// JSON.parse loses 64-bit integers; this keeps every number as its text.
function parseExact(text) {
  let i = 0;
  const ws = () => { while (i < text.length && ' \t\r\n'.includes(text[i])) i++; };
  function value() {
    ws();
    const c = text[i];
    if (c === '{') {
      i++; const o = {}; ws();
      if (text[i] === '}') { i++; return o; }
      for (;;) { const k = value(); ws(); i++; o[k] = value(); ws(); if (text[i++] === '}') return o; }
    }
    if (c === '[') {
      i++; const a = []; ws();
      if (text[i] === ']') { i++; return a; }
      for (;;) { a.push(value()); ws(); if (text[i++] === ']') return a; }
    }
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      const s = JSON.parse(text.slice(i, j + 1)); i = j + 1; return s;
    }
    for (const [w, v] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(w, i)) { i += w.length; return v; }
    }
    const m = /^-?[0-9.eE+-]+/.exec(text.slice(i, i + 400));
    i += m[0].length;
    return { num: m[0] };
  }
  return value();
}

const trimFraction = (s) => s.replace(/(\.\d*?)0+(?=$|[^0-9])/, '$1').replace(/\.(?=$|[^0-9])/, '');
const decimalText = (s) => { s = String(s); return s.includes('.') ? trimFraction(s) : s; };

function differs(duck, ours, where) {
  const fail = (why) => `${where}: ${why}: duckdb ${String(duck)} ours ${JSON.stringify(ours)}`;
  if (duck === null || duck === undefined) return ours === null ? null : fail('null expected');
  const t = typeof duck;
  if (t === 'boolean') return ours === duck ? null : fail('boolean');
  if (t === 'bigint') return ours && ours.num === duck.toString() ? null : fail('integer');
  if (t === 'number') {
    if (Number.isNaN(duck)) return ours === 'NaN' ? null : fail('NaN');
    if (!Number.isFinite(duck)) return ours === (duck > 0 ? 'Infinity' : '-Infinity') ? null : fail('infinity');
    if (!ours || ours.num === undefined) return fail('number expected');
    const v = Number(ours.num);
    return v === duck || Math.fround(v) === Math.fround(duck) ? null : fail('number');
  }
  if (t === 'string') return ours === duck ? null : fail('string');
  const kind = duck.constructor.name;
  switch (kind) {
    case 'DuckDBBlobValue':
      return ours === Buffer.from(duck.bytes).toString('base64') ? null : fail('binary');
    case 'DuckDBDecimalValue':
      return ours && ours.num !== undefined && decimalText(ours.num) === decimalText(duck.toString())
        ? null : fail('decimal');
    case 'DuckDBDateValue':
      return ours === duck.toString() ? null : fail('date');
    case 'DuckDBTimeValue':
    case 'DuckDBTimeTZValue':
      return typeof ours === 'string' && trimFraction(ours) === trimFraction(duck.toString().replace(/\+00$/, ''))
        ? null : fail('time');
    case 'DuckDBTimestampValue':
    case 'DuckDBTimestampTZValue':
    case 'DuckDBTimestampMillisecondsValue':
    case 'DuckDBTimestampNanosecondsValue':
    case 'DuckDBTimestampSecondsValue': {
      if (typeof ours !== 'string') return fail('timestamp');
      // DuckDB's timestamps end near the year 294247; beyond it its values wrap around.
      if (Math.abs(parseInt(ours, 10)) > 290000) return null;
      const mine = trimFraction(ours.replace('T', ' ').replace(/Z$/, ''));
      const theirs = trimFraction(duck.toString().replace(/(\+00(:00)?)$/, ''));
      return mine === theirs ? null : fail('timestamp');
    }
    case 'DuckDBUUIDValue':
      return ours === duck.toString() ? null : fail('uuid');
    case 'DuckDBListValue':
    case 'DuckDBArrayValue': {
      if (!Array.isArray(ours) || ours.length !== duck.items.length) return fail('list length');
      for (let k = 0; k < ours.length; k++) {
        const d = differs(duck.items[k], ours[k], `${where}[${k}]`);
        if (d) return d;
      }
      return null;
    }
    case 'DuckDBStructValue': {
      if (!ours || typeof ours !== 'object' || Array.isArray(ours)) return fail('struct');
      for (const [k, v] of Object.entries(duck.entries)) {
        if (!(k in ours)) return fail(`member ${k} missing`);
        const d = differs(v, ours[k], `${where}.${k}`);
        if (d) return d;
      }
      return null;
    }
    case 'DuckDBMapValue': {
      if (!ours || typeof ours !== 'object' || Array.isArray(ours)) return fail('map');
      if (Object.keys(ours).length !== duck.entries.length) return fail('map size');
      for (const { key, value } of duck.entries) {
        const k = typeof key === 'string' ? key : String(key);
        if (!(k in ours)) return fail(`map key ${k} missing`);
        const d = differs(value, ours[k], `${where}{${k}}`);
        if (d) return d;
      }
      return null;
    }
    default:
      return fail(`unhandled DuckDB type ${kind}`);
  }
}

(async () => {
  const [oursDir, ...files] = process.argv.slice(2);
  const conn = await (await DuckDBInstance.create(':memory:')).connect();
  let failed = false;
  for (const file of files) {
    const name = path.basename(file);
    let reader;
    try {
      reader = await conn.runAndReadAll(`SELECT * FROM read_parquet('${file.replace(/'/g, "''")}')`);
    } catch (e) {
      console.log(`${name}: skipped, DuckDB cannot read it (${e.message.split('\n')[0]})`);
      continue;
    }
    const text = fs.readFileSync(path.join(oursDir, name + '.jsonl'), 'utf8');
    const lines = text === '' ? [] : text.replace(/\n$/, '').split('\n');
    const rows = reader.getRowObjects();
    let problem = lines.length !== rows.length ? `${lines.length} rows, DuckDB ${rows.length}` : null;
    for (let r = 0; !problem && r < rows.length; r++) {
      const ours = parseExact(lines[r]);
      for (const [col, v] of Object.entries(rows[r])) {
        if (!(col in ours)) { problem = `row ${r}: column ${col} missing`; break; }
        problem = differs(v, ours[col], `row ${r} ${col}`);
        if (problem) break;
      }
    }
    console.log(problem ? `${name}: MISMATCH ${problem}` : `${name}: ok (${rows.length} rows)`);
    failed = failed || problem !== null;
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(2); });
