// Logs in through the form as a user does and prints where the login led; when it led to
// the calls page, prints the page's table and makes each named report as PDF through the
// report page, over the whole of 2024, into OUT_DIR/<report>.pdf.
//
//   node office.js CHROMIUM BASE_URL PROFILE_DIR OUT_DIR USER PASSWORD [REPORT ...]
//
// A REPORT may also be JSON: {"label": L, "name": N, "format": "PDF"|"XLS", "set":
// {"p_oper": "1", ...}} picks those values in the page's lists (a comma list for a list of
// several choices; the choice and operator lists are cleared first) and writes
// OUT_DIR/L.<pdf|xls>.
//
// Prints "PATH <path after the login>", then "CALLS" and the table's rows (cells
// separated by tabs), then, with reports, "LIST <list>: <option> | <option> ..." for the
// contact, call type and operator lists, then "RUN <report or label> ok" or "RUN <report
// or label> failed <text>". Exit code 0 when the pages could be driven; the caller judges
// what they gave.
'use strict';

const fs = require('fs');
const path = require('path');
const { reportExpression, runOnPage } = require('./cdp.js');

const [chromium, base, profileDir, outDir, user, password, ...reports] = process.argv.slice(2);

runOnPage('office.js', chromium, profileDir, async (page) => {
  await page.logIn(base, user, password);
  const where = await page.evaluate('location.pathname');
  process.stdout.write(`PATH ${where}\n`);
  if (where !== '/calls.html') return;
  const rows = await page.evaluate(`Array.from(document.querySelectorAll('#calls tr'),
    (r) => Array.from(r.cells, (c) => c.textContent.trim()).join('\\t')).join('\\n')`);
  process.stdout.write(`CALLS\n${rows}\n`);
  if (reports.length) {
    await page.go(base + '/reports.html');
    await page.evaluate(`document.getElementById('p_date_from').value = '2024-01-01';
      document.getElementById('p_date_to').value = '2024-12-31';`);
  }
  if (reports.length) {
    const lists = await page.evaluate(`['p_contacts', 'p_calltypes', 'p_oper'].map((id) =>
      'LIST ' + id.substring(2) + ': ' + Array.from(document.getElementById(id).options, (o) => o.text).join(' | ')).join('\\n')`);
    process.stdout.write(lists + '\n');
  }
  for (const report of reports) {
    const run = report.startsWith('{') ? JSON.parse(report) : { label: report, name: report, format: 'PDF', set: {} };
    await page.evaluate(`(() => {
      const set = Object.assign({ p_calltypes: '', p_oper: '' }, ${JSON.stringify(run.set)});
      for (const [id, value] of Object.entries(set)) {
        const list = document.getElementById(id), values = value.split(',');
        for (const o of list.options) o.selected = values.includes(o.value);
      }
    })()`);
    const detail = await page.evaluate(reportExpression(run.name, run.format));
    if (detail.href && detail.status === 200) {
      fs.writeFileSync(path.join(outDir, run.label + '.' + run.format.toLowerCase()), Buffer.from(detail.data, 'base64'));
      process.stdout.write(`RUN ${run.label} ok\n`);
    } else {
      process.stdout.write(`RUN ${run.label} failed ${String(detail.text).replace(/\s+/g, ' ')} ${detail.status || ''}\n`);
    }
  }
});
