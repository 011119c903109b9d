-- The work of bench_expr in Lua 5.4: prints "name milliseconds" per figure
-- (best of three runs). Lua has no big integers, so only the loop is timed.
local N = 1000000

local function arith(n)
  local s, f, i = 0, 0.0, 0
  while i < n do
    s = (s + i * 3) % 1000003
    f = f * 0.5 + i / 4.0
    i = i + 1
  end
  return s, f
end

local function best(fn, ...)
  local b = math.huge
  for _ = 1, 3 do
    local t = os.clock()
    fn(...)
    local d = os.clock() - t
    if d < b then b = d end
  end
  return b * 1000.0
end

print(string.format("arith %.3f", best(arith, N)))
