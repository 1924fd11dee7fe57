-- wrk script for the dashboard save: POST /api/dashboard with the session
-- cookie (env PLEXORA_COOKIE). Each request replaces one of 64 keyed
-- dashboards of the account, so the dashboards table does not grow,
-- with a text of its own, so that every save is a write that reaches the
-- disk rather than one the database finds unchanged.
local cookie = os.getenv("PLEXORA_COOKIE")
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("offset", counter * 1000)
end

local n = 0
request = function()
  n = n + 1
  local key = (n + (offset or 0)) % 64
  local body = string.format(
    '{"dashboard":{"id":"bench-save-%d","title":"Saved Board %d","refresh":30,' ..
    '"rows":[{"panels":[{"type":"graph","span":6,"targets":["cpu.user","cpu.sys"]},' ..
    '{"type":"text","content":"Notes \\u00e9t\\u00e9 %d"}]}],"time":{"from":"now-6h","to":"now"}}}',
    key, key, n + (offset or 0))
  return wrk.format("POST", "/api/dashboard",
                    {["Content-Type"] = "application/json", ["Cookie"] = cookie}, body)
end
