-- The work of bench_strlist.cc in Lua: prints "name milliseconds" lines
-- (best of several runs), read by strlist_peers.sh.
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

math.randomseed(42)
local ints, strings = {}, {}
for i = 1, 1000000 do ints[i] = math.random(-1000000000, 1000000000) end
for i = 1, 1000000 do
  local n, c = math.random(4, 16), {}
  for j = 1, n do c[j] = string.char(math.random(97, 122)) end
  strings[i] = table.concat(c)
end
local words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta",
  "theta", "iota", "kappa", "lambda", "mu"}
local parts, size = {}, 0
while size < 10 * 1024 * 1024 do
  local w = words[math.random(12)]
  parts[#parts + 1] = w
  size = size + #w + 1
end
local text = table.concat(parts, " ") .. " needle"
local pairs_ = {{"alpha", "A"}, {"beta", "B"}, {"gamma", "G"}, {"delta", "D"},
  {"epsilon", "E"}, {"zeta", "Z"}, {"theta", "T"}, {"iota", "I"},
  {"kappa", "K"}, {"lambda", "L"}}
local w = {}
for i = 0, 999999 do w[#w + 1] = "w" .. (i % 1000) end
local wtext = table.concat(w, " ")
local sorted = {}
for i = 1, 1000000 do sorted[i] = 2 * (i - 1) end
local patterns = {}
for i = 1, 1000 do patterns[i] = math.random(0, 1999999) end

local function copy(t) local c = {} for i = 1, #t do c[i] = t[i] end return c end

print(string.format("lsort-integer %.3f", best(function() table.sort(copy(ints)) end)))
print(string.format("lsort-strings %.3f", best(function() table.sort(copy(strings)) end)))
print(string.format("string-map %.3f", best(function()
  local s = text
  for _, p in ipairs(pairs_) do s = s:gsub(p[1], p[2]) end
end)))
print(string.format("split-join %.3f", best(function()
  local out = {}
  for field in (wtext .. " "):gmatch("([^ ]*) ") do out[#out + 1] = field end
  return table.concat(out, " ")
end)))
print(string.format("string-first %.3f", best(function() return text:find("needle", 1, true) end)))
print(string.format("lsearch-sorted %.3f", best(function()
  for _, p in ipairs(patterns) do
    local lo, hi = 1, #sorted
    while lo < hi do
      local mid = (lo + hi) // 2
      if sorted[mid] < p then lo = mid + 1 else hi = mid end
    end
  end
end)))
