-- The request comes from the environment, so one script serves every scenario:
-- WRK_METHOD (default GET), WRK_BODY and WRK_CONTENT_TYPE.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = os.getenv("WRK_CONTENT_TYPE") or "application/x-www-form-urlencoded"
end

-- One machine-readable line for the harness: requests, duration (us), bytes, p50 and p99
-- latency (us), and the error count (socket errors, timeouts and 4xx/5xx answers).
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d\n", summary.requests, summary.duration,
    summary.bytes, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end
