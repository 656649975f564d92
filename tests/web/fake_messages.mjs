// A stand-in for the Messages API on 127.0.0.1, for the end-to-end tests:
// POST /v1/messages answers with items chosen by the first rule whose
// `match` text occurs in the request's user text (case-folded). A rule with
// `status` answers that status with `error` as its body instead. Every
// request is kept in `requests` as { headers, body, text }.
import http from 'node:http';

function userText(body) {
  const content = body?.messages?.[0]?.content;
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((block) => block.text || '').join('');
  return '';
}

export async function startFakeMessages(rules) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { raw += chunk; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/messages') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"type":"error","error":{"type":"not_found_error","message":"Not found"}}');
        return;
      }
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        body = null;
      }
      const text = userText(body);
      requests.push({ headers: req.headers, body, text });
      const rule = rules.find((r) => text.toLowerCase().includes(r.match));
      if (rule && rule.status) {
        res.writeHead(rule.status, { 'content-type': 'application/json', 'request-id': 'req_fake_1' });
        res.end(JSON.stringify(rule.error));
        return;
      }
      const reply = {
        id: 'msg_fake',
        type: 'message',
        role: 'assistant',
        model: body?.model,
        content: [{ type: 'text', text: JSON.stringify({ items: rule ? rule.items : [] }) }],
        stop_reason: 'end_turn',
        usage: { input_tokens: 10, output_tokens: 10 },
      };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
