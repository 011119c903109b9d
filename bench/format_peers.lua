-- The work of bench_format.cc in Lua 5.4: prints "name milliseconds" lines
-- (best of several runs), read by format_peers.sh.
local function best(fn, runs)
  runs = runs or 5
  local t = math.huge
  for _ = 1, runs do
    local start = os.clock()
    fn()
    t = math.min(t, os.clock() - start)
  end
  return t * 1000.0
end

local N = 1000000
local fmt = string.format

print("format", best(function()
  for i = 1, N do local _ = fmt("%d %s %.3f", 0, "hello", 3.14159) end
end))
print("scan", best(function()
  for i = 1, N do
    local a, b, c = string.match("12345 hello 3.142", "^(%S+)%s+(%S+)%s+(%S+)$")
    local _ = math.tointeger(tonumber(a)), b, tonumber(c)
  end
end))
math.randomseed(42)
local ints = {}
for i = 1, N do ints[i] = math.random(-2147483648, 2147483647) end
-- string.pack takes a bounded number of arguments: pack in chunks.
local function pack()
  local parts = {}
  for i = 1, N, 1000 do
    parts[#parts + 1] = string.pack("<" .. string.rep("i4", 1000),
      table.unpack(ints, i, i + 999))
  end
  return table.concat(parts)
end
local packed = pack()
print("binary-format", best(pack))
print("binary-scan", best(function()
  local out, n = {}, 0
  local f = "<" .. string.rep("i4", 1000)
  for pos = 1, #packed, 4000 do
    local vals = {string.unpack(f, packed, pos)}
    for k = 1, 1000 do n = n + 1; out[n] = vals[k] end
  end
end))
