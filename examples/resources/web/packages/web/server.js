'use strict';
// A stand-in for the real web interface: serves one page on 127.0.0.1:$PORT that talks to the
// desktop shell through its bridge, and forwards file listings to the local tools service so
// the page never calls that service itself.
//
// Test hooks (environment):
//   ZORAVIK_EXAMPLE_ENV_DIR    write this process's environment to <dir>/web.env.json
//   ZORAVIK_EXAMPLE_EVENT_LOG  append what the page reports (events, command replies) as JSON lines
//   ZORAVIK_EXAMPLE_NO_READY   "1": the page never emits "app-ready"

const fs = require('fs');
const http = require('http');
const path = require('path');

const port = Number(process.env.PORT || 3000);
const toolsUrl = process.env.ZORAVIK_DRAV_URL || 'http://127.0.0.1:4312';
const emitReady = process.env.ZORAVIK_EXAMPLE_NO_READY !== '1';
const eventLog = process.env.ZORAVIK_EXAMPLE_EVENT_LOG || '';
const MAX_BODY = 64 * 1024;

if (process.env.ZORAVIK_EXAMPLE_ENV_DIR) {
  fs.writeFileSync(path.join(process.env.ZORAVIK_EXAMPLE_ENV_DIR, 'web.env.json'),
                   JSON.stringify({pid: process.pid, argv: process.argv.slice(2), env: process.env}, null, 2));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const chunks = [];
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {'content-type': 'application/json; charset=utf-8'});
  res.end(body);
}

async function listFiles(req, res) {
  let request;
  try {
    request = JSON.parse(await readBody(req));
  } catch (e) {
    return sendJson(res, 400, {ok: false, error: '请求格式错误'});
  }
  const root = typeof request.root === 'string' ? request.root : '';
  const pattern = typeof request.pattern === 'string' && request.pattern ? request.pattern : '*';
  try {
    const reply = await fetch(`${toolsUrl}/api/v1/glob_scan`, {
      method: 'POST',
      headers: {'content-type': 'application/json'},
      body: JSON.stringify({root, pattern, limit: 200}),
      signal: AbortSignal.timeout(10000),
    });
    const text = await reply.text();
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      value = {ok: false, error: `工具服务返回 HTTP ${reply.status}: ${text.slice(0, 200)}`};
    }
    sendJson(res, 200, value);
  } catch (e) {
    sendJson(res, 200, {ok: false, error: `无法连接工具服务 (${toolsUrl}): ${e.message}`});
  }
}

async function pageReport(req, res) {
  try {
    const body = await readBody(req);
    JSON.parse(body);
    if (eventLog) fs.appendFileSync(eventLog, body.replace(/\n/g, ' ') + '\n');
    sendJson(res, 200, {ok: true});
  } catch (e) {
    sendJson(res, 400, {ok: false});
  }
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/') {
    res.writeHead(200, {'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store'});
    res.end(PAGE.replace('__EMIT_READY__', JSON.stringify(emitReady)));
  } else if (req.method === 'GET' && url.pathname === '/api/health') {
    sendJson(res, 200, {ok: true, service: 'web', port});
  } else if (req.method === 'POST' && url.pathname === '/api/files') {
    listFiles(req, res);
  } else if (req.method === 'POST' && url.pathname === '/api/report') {
    pageReport(req, res);
  } else {
    sendJson(res, 404, {ok: false, error: 'not found'});
  }
});

server.listen(port, '127.0.0.1', () => {
  console.log(`example web server listening on http://127.0.0.1:${port}`);
});

const PAGE = `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Zoravik</title>
<style>
  :root { --brand: #3b5bdb; --ink: #1f2937; --muted: #6b7280; --line: #e5e7eb; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.5 "Noto Sans CJK SC", "WenQuanYi Micro Hei", "DejaVu Sans", sans-serif;
         color: var(--ink); background: #f3f4f6; }
  header { background: var(--brand); color: #fff; padding: 18px 28px; }
  header h1 { margin: 0; font-size: 22px; font-weight: 600; }
  header p { margin: 2px 0 0; opacity: .85; }
  main { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; padding: 20px 28px; }
  section { background: #fff; border: 1px solid var(--line); border-radius: 10px; padding: 16px 18px; }
  section.wide { grid-column: 1 / 3; }
  h2 { margin: 0 0 10px; font-size: 15px; }
  .row { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
  .muted { color: var(--muted); }
  button { background: var(--brand); color: #fff; border: 0; border-radius: 6px; padding: 6px 14px;
           font: inherit; cursor: pointer; }
  button:disabled { opacity: .5; cursor: default; }
  input[type=text] { flex: 1; min-width: 120px; padding: 5px 8px; border: 1px solid #d1d5db;
                     border-radius: 6px; font: inherit; }
  #status { font-weight: 600; }
  #status.available { color: #b45309; }
  #files { margin: 10px 0 0; padding: 0; list-style: none; max-height: 140px; overflow: auto;
           font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
  #files li { padding: 2px 0; border-bottom: 1px dashed var(--line); }
  #banner { display: none; background: #fef3c7; color: #92400e; padding: 8px 28px; }
</style>
</head>
<body>
<header>
  <h1>Zoravik</h1>
  <p>示例界面 · Example web interface</p>
</header>
<div id="banner"></div>
<main>
  <section>
    <h2>软件更新 · Updates</h2>
    <p>当前版本 <span id="current">-</span> · <span id="status" class="muted">未检查</span></p>
    <div class="row"><button id="check">检查更新</button><span id="checked-at" class="muted"></span></div>
  </section>
  <section>
    <h2>关闭窗口时 · On close</h2>
    <div class="row">
      <label><input type="radio" name="close" value="tray" checked> 最小化到托盘</label>
      <label><input type="radio" name="close" value="close"> 退出程序</label>
    </div>
    <p id="close-note" class="muted">选择后立即生效。</p>
  </section>
  <section class="wide">
    <h2>文件列表 · Files (glob_scan)</h2>
    <div class="row">
      <input type="text" id="root" placeholder="文件夹 / folder, e.g. /home/me/project">
      <input type="text" id="pattern" value="*" style="max-width:140px">
      <button id="list">列出文件</button>
    </div>
    <p id="files-note" class="muted"></p>
    <ul id="files"></ul>
  </section>
</main>
<script>
(function () {
  const ipc = window.__ZORAVIK_IPC__;
  const $ = (id) => document.getElementById(id);

  function report(kind, value) {
    fetch('/api/report', {method: 'POST', headers: {'content-type': 'application/json'},
                          body: JSON.stringify({kind, value})}).catch(() => {});
  }

  function showStatus(s) {
    if (typeof s === 'string') { try { s = JSON.parse(s); } catch (e) {} }
    if (!s || typeof s !== 'object') return;
    $('current').textContent = s.current || '-';
    const el = $('status');
    el.className = '';
    if (s.checking) { el.textContent = '正在检查…'; el.className = 'muted'; }
    else if (s.error) { el.textContent = '检查失败: ' + s.error; el.className = 'muted'; }
    else if (s.available) { el.textContent = '有新版本 ' + (s.latest || ''); el.className = 'available'; }
    else if (s.latest) { el.textContent = '已是最新版本'; }
    else { el.textContent = '未检查'; el.className = 'muted'; }
  }

  if (!ipc) {
    $('banner').style.display = 'block';
    $('banner').textContent = '未在 Zoravik 窗口中运行：更新与关闭设置不可用。';
    $('check').disabled = true;
  } else {
    ipc.invoke('get_update_status').then(showStatus).catch((e) => report('error', String(e)));
    const handler = ipc.transformCallback((message) => {
      showStatus(message && message.payload);
      report('zoravik://update-available', message && message.payload);
    }, false);
    ipc.invoke('plugin:event|listen', {event: 'zoravik://update-available', handler})
      .catch((e) => report('error', String(e)));

    $('check').addEventListener('click', () => {
      $('check').disabled = true;
      $('status').textContent = '正在检查…';
      ipc.invoke('check_update')
        .then((s) => { showStatus(s); report('check_update', s); })
        .catch((e) => { $('status').textContent = '检查失败: ' + e; })
        .finally(() => {
          $('check').disabled = false;
          $('checked-at').textContent = new Date().toLocaleTimeString();
        });
    });

    document.querySelectorAll('input[name=close]').forEach((radio) => {
      radio.addEventListener('change', () => {
        ipc.invoke('set_close_behavior', {behavior: radio.value})
          .then(() => { $('close-note').textContent = '已保存: ' + radio.value; })
          .catch((e) => { $('close-note').textContent = '保存失败: ' + e; });
      });
    });

    if (__EMIT_READY__) {
      ipc.invoke('plugin:event|emit', {event: 'app-ready', payload: null})
        .then(() => report('app-ready', null))
        .catch((e) => report('error', String(e)));
    }
  }

  $('list').addEventListener('click', () => {
    const list = $('files');
    list.textContent = '';
    $('files-note').textContent = '正在读取…';
    fetch('/api/files', {method: 'POST', headers: {'content-type': 'application/json'},
                         body: JSON.stringify({root: $('root').value, pattern: $('pattern').value})})
      .then((r) => r.json())
      .then((r) => {
        if (!r.ok) { $('files-note').textContent = '失败: ' + r.error; return; }
        $('files-note').textContent = r.data.length + ' 个文件' + (r.truncated ? '（已截断）' : '');
        for (const f of r.data) {
          const li = document.createElement('li');
          li.textContent = f;
          list.appendChild(li);
        }
      })
      .catch((e) => { $('files-note').textContent = '失败: ' + e; });
  });
})();
</script>
</body>
</html>
`;
