// Drives headless Chromium over its DevTools pipe (file descriptors 3 and 4, messages
// ended by a NUL byte): opens the login form, logs in through it and prints the path
// and the text of the page the login leads to; then, for each further URL, a line
// "@@ URL" and the text of that page.
//
//   node login_calls.js CHROMIUM URL USER PASSWORD PROFILE_DIR [URL ...]
//
// Exit code 0 when the pages loaded; the caller judges what they show.
'use strict';

const { spawn } = require('child_process');

const [chromium, url, user, password, profileDir, ...more] = process.argv.slice(2);
// A guard against a browser that never answers, not a timing assertion.
const GUARD_MS = 120000;

const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage', '--remote-debugging-pipe', '--user-data-dir=' + profileDir, 'about:blank',
], { stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 1;
const pending = new Map();
const listeners = new Set();
let received = '';

fromBrowser.on('data', (chunk) => {
  received += chunk.toString('utf8');
  for (let end = received.indexOf('\0'); end >= 0; end = received.indexOf('\0')) {
    const message = JSON.parse(received.slice(0, end));
    received = received.slice(end + 1);
    const call = message.id !== undefined ? pending.get(message.id) : undefined;
    if (call) {
      pending.delete(message.id);
      if (message.error) call.reject(new Error(message.error.message));
      else call.resolve(message.result);
    } else {
      for (const listener of [...listeners]) listener(message);
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  toBrowser.write(JSON.stringify({ id, method, params, sessionId }) + '\0');
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

// Resolves with the next event of that name on the session.
function nextEvent(method, sessionId) {
  return new Promise((resolve) => {
    const listener = (message) => {
      if (message.method !== method || message.sessionId !== sessionId) return;
      listeners.delete(listener);
      resolve(message.params);
    };
    listeners.add(listener);
  });
}

async function evaluate(expression, sessionId) {
  const reply = await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId);
  if (reply.exceptionDetails) throw new Error('script failed: ' + expression);
  return reply.result.value;
}

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);

  let loaded = nextEvent('Page.loadEventFired', sessionId);
  await send('Page.navigate', { url }, sessionId);
  await loaded;

  // The form posts, the server answers with a redirect and its cookie, and the
  // browser loads the page the redirect names.
  loaded = nextEvent('Page.loadEventFired', sessionId);
  await evaluate(
    `document.getElementById('user').value = ${JSON.stringify(user)};
     document.getElementById('password').value = ${JSON.stringify(password)};
     document.getElementById('login').click();`,
    sessionId);
  await loaded;
  let text = await evaluate('location.pathname + "\\n" + document.body.innerText', sessionId);
  for (const next of more) {
    loaded = nextEvent('Page.loadEventFired', sessionId);
    await send('Page.navigate', { url: next }, sessionId);
    await loaded;
    text += '\n@@ ' + next + '\n' + (await evaluate('document.body.innerText', sessionId));
  }
  return text;
}

function finish(code) {
  browser.once('exit', () => process.exit(code));
  send('Browser.close').catch(() => {});
  setTimeout(() => browser.kill('SIGKILL'), 10000).unref();
}

setTimeout(() => {
  console.error('login_calls.js: no answer from the browser');
  browser.kill('SIGKILL');
  process.exit(2);
}, GUARD_MS).unref();

main().then(
  (text) => {
    process.stdout.write(text + '\n');
    finish(0);
  },
  (error) => {
    console.error('login_calls.js: ' + error.message);
    finish(1);
  });
