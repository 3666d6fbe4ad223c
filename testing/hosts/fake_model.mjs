// A fake model API on 127.0.0.1 for driving real assistant hosts headless: it
// answers Gemini's streamGenerateContent (server-sent events) and generateContent,
// and OpenAI's Responses API over server-sent events, the way Gemini CLI and
// Codex CLI call them. It plays one script whatever it is asked:
//
//   1. Offered a tool whose name ends in "list_projects", it calls it; offered
//      only one ending in "vexa_connect", it calls that.
//   2. Given a tool's result, it answers "FINAL ANSWER: " followed by the
//      result's text, so the host prints what the tool returned.
//   3. Otherwise it answers "FINAL ANSWER: no tool".
//
// Every request is recorded: what tools were offered and what tool results came
// back. The owner reads them through `requests`.
import { createServer } from "node:http";

// Tool names and the one tool result a request carries, in either API's shape.
function geminiView(body) {
  const tools = [];
  for (const t of body.tools ?? []) {
    for (const f of t.functionDeclarations ?? []) tools.push({ name: f.name, schema: f.parametersJsonSchema ?? f.parameters });
  }
  let result = null;
  for (const c of body.contents ?? []) {
    for (const p of c.parts ?? []) {
      if (p.functionResponse) result = { name: p.functionResponse.name, value: p.functionResponse.response };
    }
  }
  return { tools, result };
}

function responsesView(body) {
  const tools = [];
  // Codex CLI groups each MCP server's tools in a namespace named after it.
  const add = (t, namespace) => {
    if (t.type === "function") tools.push({ name: t.name, namespace, schema: t.parameters, description: t.description });
    if (t.type === "namespace") for (const inner of t.tools ?? []) add(inner, t.name);
  };
  for (const t of body.tools ?? []) add(t);
  let result = null;
  for (const item of body.input ?? []) {
    if (item.type === "function_call_output") result = { name: item.call_id, value: item.output };
  }
  return { tools, result };
}

// The text of a tool result, whichever way the host wrapped it.
function resultText(value) {
  if (typeof value === "string") {
    try {
      return resultText(JSON.parse(value));
    } catch {
      return value;
    }
  }
  if (Array.isArray(value)) return value.map(resultText).join("\n");
  if (value && typeof value === "object") {
    if (typeof value.text === "string") return value.text;
    for (const key of ["content", "output", "llmContent", "result", "error"]) {
      if (key in value) return resultText(value[key]);
    }
    return JSON.stringify(value);
  }
  return String(value);
}

// What the model does next: call a tool, or answer with text.
function decide(view) {
  if (view.result) return { text: `FINAL ANSWER: ${resultText(view.result.value)}` };
  const pick = (suffix) => view.tools.find((t) => t.name.endsWith(suffix));
  const tool = pick("list_projects") ?? pick("vexa_connect");
  if (tool) return { call: tool.name, namespace: tool.namespace };
  return { text: "FINAL ANSWER: no tool" };
}

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const e of events) {
    if (e.event) res.write(`event: ${e.event}\n`);
    res.write(`data: ${JSON.stringify(e.data)}\n\n`);
  }
  res.end();
}

// Gemini CLI asks a small model to rate each prompt before choosing a model.
const classifierAnswer = { complexity_reasoning: "A simple request.", complexity_score: 1 };

const usage = { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 };

function geminiCandidate(step) {
  const part = step.call ? { functionCall: { name: step.call, args: {} } } : { text: step.text };
  return { candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }], usageMetadata: usage };
}

let nextId = 0;
function responsesEvents(step, model) {
  const id = `resp_${++nextId}`;
  const item = step.call
    ? { type: "function_call", id: `fc_${nextId}`, call_id: `call_${nextId}`, name: step.call,
        ...(step.namespace ? { namespace: step.namespace } : {}), arguments: "{}", status: "completed" }
    : { type: "message", id: `msg_${nextId}`, role: "assistant", status: "completed",
        content: [{ type: "output_text", text: step.text, annotations: [] }] };
  const base = { id, object: "response", model, created_at: Math.floor(Date.now() / 1000) };
  return [
    { event: "response.created", data: { type: "response.created", response: { ...base, status: "in_progress", output: [] } } },
    { event: "response.output_item.done", data: { type: "response.output_item.done", output_index: 0, item } },
    { event: "response.completed",
      data: { type: "response.completed",
              response: { ...base, status: "completed", output: [item],
                          usage: { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5,
                                   output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 } } } },
  ];
}

// Starts the server on 127.0.0.1 with a port chosen by the system.
export async function startFakeModel() {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        // Some hosts compress or send nothing; the script does not need the body then.
      }
      const url = new URL(req.url, "http://127.0.0.1");
      const record = { method: req.method, path: url.pathname, tools: [], result: null, answer: null };
      requests.push(record); record.raw = body;
      const gemini = url.pathname.match(/:(streamGenerateContent|generateContent|countTokens)$/);
      if (gemini) {
        const view = geminiView(body);
        Object.assign(record, view);
        if (gemini[1] === "countTokens") {
          res.writeHead(200, { "content-type": "application/json" });
          res.end(JSON.stringify({ totalTokens: 10 }));
          return;
        }
        // Side requests (a JSON-mode classifier, a summary) get a plain text answer.
        const side = body.generationConfig?.responseMimeType === "application/json" || body.generationConfig?.responseJsonSchema;
        const step = side ? { text: JSON.stringify(classifierAnswer) } : decide(view);
        record.answer = step;
        if (gemini[1] === "generateContent") {
          res.writeHead(200, { "content-type": "application/json" });
          res.end(JSON.stringify(geminiCandidate(step)));
        } else {
          sse(res, [{ data: geminiCandidate(step) }]);
        }
        return;
      }
      if (url.pathname.endsWith("/responses") && req.method === "POST") {
        const view = responsesView(body);
        Object.assign(record, view);
        const step = decide(view);
        record.answer = step;
        sse(res, responsesEvents(step, body.model ?? "fake-model"));
        return;
      }
      if (url.pathname.endsWith("/models")) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [], models: [] }));
        return;
      }
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { code: 404, message: `fake model: nothing at ${url.pathname}` } }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
