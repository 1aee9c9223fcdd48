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
-- WRK_FORWARDED, a count, has each thread's requests name that many clients in turn in
-- X-Forwarded-For, for a server that trusts 127.0.0.1 as its proxy (TRUSTED_PROXIES): each client
-- may hold only a 64th of the registry, and wrk cannot send from more than the one address.
local vary = os.getenv("WRK_VARY")
if vary == "" or not body then
  vary = nil
end
local forwarded = tonumber(os.getenv("WRK_FORWARDED") or "") or 0
-- WRK_BODIES names files of bodies, one a line, one file per thread (NAME.00, NAME.01, ...):
-- each thread posts each of its lines once, then waits out the cell, so that a cell is a burst
-- of so many registrations at most.
local bodies = os.getenv("WRK_BODIES")
if bodies == "" then
  bodies = nil
end
local all = {}
if vary or bodies or forwarded > 0 then
  -- Unique across runs too: the warm-up's clients must not come back in the measured cell.
  local run = io.open("/proc/sys/kernel/random/uuid"):read("*l")
  local threads = 0
  function setup(thread)
    threads = threads + 1
    all[threads] = thread
    thread:set("id", run .. "-" .. threads)
    thread:set("number", threads)
  end
  local function client(n)
    local k = (number - 1) * forwarded + n % forwarded
    return string.format("10.%d.%d.%d", math.floor(k / 65536) % 256, math.floor(k / 256) % 256,
      k % 256)
  end
  local sent = 0
  if bodies then
    local ffi = require("ffi")
    ffi.cdef [[
      typedef struct { long tv_sec; long tv_nsec; } wrk_timespec;
      int clock_gettime(int clock, wrk_timespec* now);
    ]]
    local now = ffi.new("wrk_timespec")
    local function microseconds()
      ffi.C.clock_gettime(1, now) -- CLOCK_MONOTONIC
      return tonumber(now.tv_sec) * 1e6 + tonumber(now.tv_nsec) / 1e3
    end
    local lines = {}
    -- The registrations' answers (every status but the 200 of /), 503 (a full registry's)
    -- among them, and the times of the first request and of the last answer.
    answered, refused, first, last = 0, 0, 0, 0
    function response(status)
      if status ~= 200 then
        answered = answered + 1
        last = microseconds()
        if status == 503 then
          refused = refused + 1
        end
      end
    end
    function init()
      for line in io.lines(string.format("%s.%02d", bodies, number - 1)) do
        lines[#lines + 1] = line
      end
    end
    -- Past its lines a connection waits longer than any cell lasts, then fetches / (not
    -- counted) should it ever come to that.
    delay = function()
      return sent >= #lines and 600000 or 0
    end
    request = function()
      sent = sent + 1
      if sent == 1 then
        first = microseconds()
      end
      if sent > #lines then
        return wrk.format("GET", "/")
      end
      if forwarded > 0 then
        wrk.headers["X-Forwarded-For"] = client(sent)
      end
      return wrk.format(nil, nil, nil, lines[sent])
    end
  elseif vary then
    request = function()
      sent = sent + 1
      if forwarded > 0 then
        wrk.headers["X-Forwarded-For"] = client(sent)
      end
      local own = body:gsub(vary, vary .. "-" .. id .. "-" .. sent)
      return wrk.format(nil, nil, nil, own)
    end
  else
    -- The same requests again and again: formatted once, not per request.
    local requests = {}
    function init()
      for n = 0, forwarded - 1 do
        wrk.headers["X-Forwarded-For"] = client(n)
        requests[n + 1] = wrk.format()
      end
    end
    request = function()
      sent = sent + 1
      return requests[sent % forwarded + 1]
    end
  end
end

-- One machine-readable line for the harness: requests, duration (us), bytes, p50 and p99
-- latency (us), the error count (socket errors, timeouts and 4xx/5xx answers) and, with
-- WRK_BODIES, the registrations answered, the 503s among them and the time (us) from the first
-- request to the last registration's answer.
done = function(summary, latency, requests)
  local e = summary.errors
  local answered, refused, first, last = 0, 0, math.huge, 0
  for _, thread in ipairs(all) do
    if thread:get("answered") then
      answered = answered + thread:get("answered")
      refused = refused + thread:get("refused")
      first = math.min(first, thread:get("first"))
      last = math.max(last, thread:get("last"))
    end
  end
  io.write(string.format("RESULT %d %d %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
    summary.bytes, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout, answered, refused,
    last > first and last - first or 0))
end
