-- The request comes from the environment, so one script serves every scenario:
-- WRK_METHOD (default GET), WRK_BODY and WRK_CONTENT_TYPE.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = os.getenv("WRK_CONTENT_TYPE") or "application/x-www-form-urlencoded"
end

-- WRK_VARY names a text of the body that each request replaces by one of its own, so every
-- request is another client: with REGISTRY_DB, a body sent again is a client coming back.
local vary = os.getenv("WRK_VARY")
if vary and vary ~= "" and body then
  -- Unique across runs too: the warm-up's clients must not come back in the measured cell.
  local run = io.open("/proc/sys/kernel/random/uuid"):read("*l")
  local threads = 0
  function setup(thread)
    threads = threads + 1
    thread:set("id", run .. "-" .. threads)
  end
  local sent = 0
  request = function()
    sent = sent + 1
    local own = body:gsub(vary, vary .. "-" .. id .. "-" .. sent)
    return wrk.format(nil, nil, nil, own)
  end
end

-- One machine-readable line for the harness: requests, duration (us), bytes, p50 and p99
-- latency (us), and the error count (socket errors, timeouts and 4xx/5xx answers).
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d\n", summary.requests, summary.duration,
    summary.bytes, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
