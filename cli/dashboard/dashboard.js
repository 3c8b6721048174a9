// The line's dashboard: draws the overview the page came with, then polls
// this server's overview every second. Every text from the ledger (station, operator, serial number,
// model, messages) is placed with textContent or as an attribute value
// through the DOM, never parsed as HTML.
'use strict';

(function () {
  const REFRESH_MS = 1000;
  const COLOURS = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2',
    '#7f7f7f', '#bcbd22', '#17becf'];
  const RESULTS = { ok: '成功', failed: '失败' };

  let charts = { hourly: null, failures: null };
  let knownRuns = null;  // run ids shown so far; null before the first load

  function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function pad(n) { return String(n).padStart(2, '0'); }

  // A ledger time (UTC) in the viewer's local time.
  function localTime(text) {
    if (!text) return '';
    const when = new Date(text);
    if (isNaN(when.getTime())) return text;
    return when.getFullYear() + '-' + pad(when.getMonth() + 1) + '-' + pad(when.getDate()) + ' ' +
      pad(when.getHours()) + ':' + pad(when.getMinutes()) + ':' + pad(when.getSeconds());
  }

  function resultText(result) {
    if (result === null || result === undefined) return '未结束';
    return RESULTS[result] || result;
  }

  function resultClass(result) {
    if (result === 'ok') return 'ok';
    if (result === 'failed') return 'failed';
    return 'open';
  }

  async function getJson(path) {
    const response = await fetch(path, { cache: 'no-store' });
    if (!response.ok) throw new Error(path + ' ' + response.status);
    return response.json();
  }

  function replaceRows(tbody, rows) {
    tbody.replaceChildren(...rows);
  }

  // The one row of an empty table: a note across its columns.
  function noteRow(text, columns) {
    const tr = element('tr');
    const td = element('td', text);
    td.colSpan = columns;
    tr.append(td);
    return tr;
  }

  function renderStations(data) {
    const rows = data.stations.map(function (s) {
      const tr = element('tr');
      tr.setAttribute('data-station', s.station);
      tr.append(element('td', s.station, 'station'),
        element('td', s.unitsLastHour, 'number last-hour'),
        element('td', s.unitsToday, 'number today'),
        element('td', s.firstPassYield === null ? '—' : (s.firstPassYield * 100).toFixed(1) + '%',
          'number yield'),
        element('td', localTime(s.lastRunAt), 'last-run'));
      tr.title = '今天第一次运行 ' + s.firstRunsToday + ' 台，其中一次通过 ' + s.firstPassToday + ' 台';
      return tr;
    });
    if (rows.length === 0) rows.push(noteRow('账本中还没有运行记录', 5));
    replaceRows(document.querySelector('#stations tbody'), rows);
  }

  function drawChart(name, canvasId, config) {
    if (typeof window.Chart !== 'function') return;
    if (charts[name]) {
      charts[name].data = config.data;
      charts[name].update('none');
      return;
    }
    charts[name] = new window.Chart(document.getElementById(canvasId), config);
  }

  function commonOptions() {
    return {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      plugins: { legend: { position: 'bottom' } },
    };
  }

  function renderHourly(data) {
    const labels = data.hours.map(function (hour) {
      const when = new Date(hour + ':00:00Z');
      return isNaN(when.getTime()) ? hour : pad(when.getHours()) + ':00';
    });
    const datasets = data.stations.map(function (s, i) {
      const colour = COLOURS[i % COLOURS.length];
      return { label: s.station, data: s.units, borderColor: colour, backgroundColor: colour,
        tension: 0.2 };
    });
    const options = commonOptions();
    options.scales = { y: { beginAtZero: true, ticks: { precision: 0 },
      title: { display: true, text: '台' } } };
    drawChart('hourly', 'hourly-chart', { type: 'line', data: { labels, datasets }, options });
  }

  function renderFailures(data) {
    const datasets = data.stations.map(function (s, i) {
      const colour = COLOURS[i % COLOURS.length];
      return { label: s.station, data: s.failures, backgroundColor: colour };
    });
    const options = commonOptions();
    options.indexAxis = 'y';
    options.scales = { x: { stacked: true, beginAtZero: true, ticks: { precision: 0 } },
      y: { stacked: true } };
    drawChart('failures', 'failures-chart',
      { type: 'bar', data: { labels: data.steps, datasets }, options });
  }

  function renderMacs(data) {
    const classRows = [];
    const unwrittenRows = [];
    data.classes.forEach(function (c) {
      const tr = element('tr');
      tr.setAttribute('data-class', c['class']);
      tr.append(element('td', c['class'], 'class'),
        element('td', c.next, 'number next'),
        element('td', c.left === null ? '—' : c.left, 'number left'),
        element('td', c.allocatedNotWrittenTotal, 'number unwritten-total'));
      classRows.push(tr);
      c.allocatedNotWritten.forEach(function (m) {
        const row = element('tr');
        row.setAttribute('data-mac', m.mac);
        row.append(element('td', m.mac, 'mac'), element('td', c['class']),
          element('td', m.station, 'station'), element('td', localTime(m.allocatedAt)));
        unwrittenRows.push(row);
      });
    });
    if (unwrittenRows.length === 0) unwrittenRows.push(noteRow('无', 4));
    replaceRows(document.querySelector('#macs tbody'), classRows);
    replaceRows(document.querySelector('#unwritten tbody'), unwrittenRows);
  }

  function runCells(run) {
    return [
      element('td', localTime(run.startedAt), 'time'),
      element('td', run.station, 'station'),
      element('td', run.operator, 'operator'),
      element('td', run.serial, 'serial'),
      element('td', run.macBefore, 'mac-before'),
      element('td', run.macAfter, 'mac-after'),
      element('td', run.model, 'model'),
      element('td', run.cameraType, 'camera-type'),
      element('td', resultText(run.result), 'result'),
    ];
  }

  function renderRuns(data) {
    const seen = new Set();
    const rows = data.runs.map(function (run) {
      const tr = element('tr', null, resultClass(run.result));
      tr.setAttribute('data-run', run.runId);
      if (knownRuns !== null && !knownRuns.has(run.runId)) tr.classList.add('fresh');
      seen.add(run.runId);
      tr.append(...runCells(run));
      const serial = tr.querySelector('td.serial');
      if (run.serial) {
        serial.title = '查找这台设备的全部运行';
        serial.classList.add('link');
        serial.addEventListener('click', function () {
          document.getElementById('search-text').value = run.serial;
          search(run.serial);
        });
      }
      return tr;
    });
    knownRuns = seen;
    replaceRows(document.querySelector('#runs tbody'), rows);
  }

  function stepsTable(run) {
    const table = element('table', null, 'steps');
    const head = element('tr');
    ['序号', '步骤', '值', '消息', '结果', '时间'].forEach(function (t) {
      head.append(element('th', t));
    });
    table.append(element('thead'));
    table.tHead.append(head);
    const body = element('tbody');
    run.steps.forEach(function (step) {
      const tr = element('tr', null, resultClass(step.result));
      tr.append(element('td', step.seq, 'number'), element('td', step.name, 'step'),
        element('td', step.value, 'value wrap'), element('td', step.message, 'message wrap'),
        element('td', resultText(step.result), 'result'), element('td', localTime(step.at)));
      body.append(tr);
    });
    table.append(body);
    return table;
  }

  async function search(text) {
    const status = document.getElementById('search-status');
    const results = document.getElementById('search-results');
    text = text.trim();
    if (!text) {
      status.textContent = '请输入序列号或MAC地址';
      results.replaceChildren();
      return;
    }
    status.textContent = '正在查找…';
    let data;
    try {
      const response = await fetch('/api/unit?q=' + encodeURIComponent(text), { cache: 'no-store' });
      data = await response.json();
      if (!response.ok) throw new Error(data.error || String(response.status));
    } catch (error) {
      status.textContent = '查找失败：' + error.message;
      results.replaceChildren();
      return;
    }
    status.textContent = data.runs.length === 0 ? '没有这台设备的运行记录'
      : '共 ' + data.runs.length + ' 次运行' + (data.truncated ? '（只显示最近的）' : '');
    const blocks = data.runs.map(function (run) {
      const block = element('div', null, 'unit-run');
      block.setAttribute('data-run', run.runId);
      const title = element('h3');
      title.append(element('span', localTime(run.startedAt) + '  ' + run.station + '  '),
        element('span', resultText(run.result), resultClass(run.result)));
      block.append(title);
      const summary = element('table', null, 'run-summary');
      const head = element('tr');
      ['时间', '工位', '操作员', '序列号', '原MAC', '新MAC', '型号', '摄像机类型', '结果'].forEach(
        function (t) { head.append(element('th', t)); });
      summary.append(element('thead'));
      summary.tHead.append(head);
      const row = element('tr', null, resultClass(run.result));
      row.append(...runCells(run));
      const body = element('tbody');
      body.append(row);
      summary.append(body);
      const scroll = element('div', null, 'scroll');
      scroll.append(summary, stepsTable(run));
      block.append(scroll);
      return block;
    });
    results.replaceChildren(...blocks);
  }

  // Chart.js runs after the first paint (its start takes the main thread
  // for a while on a slow machine); the tables do not wait for it.
  let chartLibrary = 'loading';  // then 'ready' or 'missing'
  let lastOverview = null;

  function loadCharts() {
    const script = document.createElement('script');
    script.src = '/chart.min.js';
    script.onload = function () {
      chartLibrary = typeof window.Chart === 'function' ? 'ready' : 'missing';
      if (lastOverview) render(lastOverview);
    };
    script.onerror = function () {
      chartLibrary = 'missing';
      if (lastOverview) render(lastOverview);
    };
    document.head.append(script);
  }

  function render(overview) {
    lastOverview = overview;
    renderStations(overview.stations);
    renderHourly(overview.hourly);
    renderFailures(overview.failures);
    renderMacs(overview.macs);
    renderRuns(overview.runs);
    const status = document.getElementById('status');
    status.className = 'status';
    status.textContent = '已更新 ' + localTime(overview.stations.now) +
      (chartLibrary === 'missing' ? '（图表库未安装）' : '');
  }

  async function refresh() {
    try {
      render(await getJson('/api/overview'));
    } catch (error) {
      const status = document.getElementById('status');
      status.className = 'status error';
      status.textContent = '账本暂时无法读取，稍后自动重试';
    }
    window.setTimeout(refresh, REFRESH_MS);
  }

  // The overview the server put into the page (none while the ledger was
  // unreadable): drawn at once, without a request.
  function first() {
    const slot = document.getElementById('overview');
    if (!slot || !slot.textContent) return false;
    try {
      render(JSON.parse(slot.textContent));
      return true;
    } catch (error) {
      return false;
    }
  }

  document.getElementById('search-form').addEventListener('submit', function (event) {
    event.preventDefault();
    search(document.getElementById('search-text').value);
  });
  if (first()) {
    window.setTimeout(refresh, REFRESH_MS);
  } else {
    refresh();
  }
  window.requestAnimationFrame(function () { window.setTimeout(loadCharts, 0); });
})();
