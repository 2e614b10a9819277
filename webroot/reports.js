// reports.js: the report form in the browser. It shows the controls that the chosen
// report reads, posts the form in the background, shows the report's progress while
// the server makes it, and then the link to the file or the reason it failed.
// REPORTS (written by reports.html): name -> {controls, controlsXls (where the
// spreadsheet reads others), xls, progressPdf, progressXls}.
'use strict';

(function () {
  const form = document.getElementById('reports');
  const report = document.getElementById('ReportName');
  const format = document.getElementById('fmt');
  const working = document.getElementById('working');
  const progress = document.getElementById('progress');
  const percent = document.getElementById('percent');
  const outcome = document.getElementById('outcome');
  const run = document.getElementById('run');
  // Between two progress questions; the answer comes while the report is made.
  const POLL_MS = 400;

  function chosen() {
    return REPORTS[report.value] || { controls: [], xls: false };
  }

  function showControls() {
    const entry = chosen();
    const xls = format.querySelector('option[value="XLS"]');
    xls.disabled = !entry.xls;
    if (!entry.xls) format.value = 'PDF';
    const controls = format.value === 'XLS' && entry.controlsXls ? entry.controlsXls : entry.controls;
    for (const block of form.querySelectorAll('.param')) block.hidden = !controls.includes(block.dataset.control);
  }

  // The form as the server reads it: a list control's choices joined by commas, the
  // periods of the day as "hh:mm-hh:mm" items; hidden controls are left out.
  function formBody() {
    const body = new URLSearchParams();
    body.set('ReportName', report.value);
    body.set('fmt', format.value);
    for (const block of form.querySelectorAll('.param')) {
      if (block.hidden) continue;
      if (block.dataset.control === 'periods') {
        const froms = block.querySelectorAll('.period-from'), tos = block.querySelectorAll('.period-to');
        const items = [];
        for (let i = 0; i < froms.length; i++)
          if (froms[i].value && tos[i].value) items.push(froms[i].value + '-' + tos[i].value);
        body.set('p_periods', items.join(','));
        continue;
      }
      for (const field of block.querySelectorAll('input[name], select[name]')) {
        if (field.type === 'checkbox') {
          if (field.checked) body.set(field.name, field.value);
        } else if (field.multiple) {
          body.set(field.name, Array.from(field.selectedOptions, (o) => o.value).join(','));
        } else {
          body.set(field.name, field.value);
        }
      }
    }
    return body;
  }

  // Asks for the report's progress until done() says the report has answered.
  async function pollProgress(key, done) {
    while (!done()) {
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      if (done()) break;
      try {
        const reply = await fetch('report_progress.html?key=' + encodeURIComponent(key), { cache: 'no-store' });
        const text = (await reply.text()).trim();
        if (done()) break;
        if (/^\d{1,3}$/.test(text)) {
          progress.value = Math.min(100, Number(text));
          percent.textContent = progress.value + '%';
        }
      } catch (e) {
        // The next question may get through.
      }
    }
  }

  async function makeReport(event) {
    event.preventDefault();
    const entry = chosen();
    const body = formBody();
    const key = format.value === 'XLS' ? entry.progressXls : entry.progressPdf;
    outcome.textContent = '';
    progress.removeAttribute('value');
    percent.textContent = '';
    working.hidden = false;
    run.disabled = true;
    let finished = false;
    const polling = pollProgress(key, () => finished);
    let result;
    try {
      const reply = await fetch('reports.html', { method: 'POST', body, cache: 'no-store' });
      const page = new DOMParser().parseFromString(await reply.text(), 'text/html');
      const answer = page.getElementById('result');
      if (!reply.ok || !answer) throw new Error('the server answered ' + reply.status);
      result = document.importNode(answer, true);
    } catch (e) {
      result = document.createElement('p');
      result.id = 'result';
      result.className = 'message';
      result.textContent = 'Report failed: ' + e.message;
    }
    finished = true;
    await polling;
    working.hidden = true;
    run.disabled = false;
    outcome.replaceChildren(result);
    const link = result.querySelector('a');
    document.dispatchEvent(new CustomEvent('reportdone', {
      detail: { report: report.value, format: format.value, href: link ? link.getAttribute('href') : null,
                text: result.textContent },
    }));
  }

  report.addEventListener('change', showControls);
  format.addEventListener('change', showControls);
  form.addEventListener('submit', makeReport);
  showControls();
})();
