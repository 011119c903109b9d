-- Big integers: factorial and powers beyond 64 bits, digit sums.
-- Lua has no big integers: little-endian limbs of base 10^7.
local BASE = 10000000
local function mulsmall(a, k)
    local carry = 0
    for i = 1, #a do
        local v = a[i] * k + carry
        a[i] = v % BASE
        carry = v // BASE
    end
    while carry > 0 do
        a[#a + 1] = carry % BASE
        carry = carry // BASE
    end
end
local function add(a, b)
    local r, carry = {}, 0
    for i = 1, math.max(#a, #b) do
        local v = (a[i] or 0) + (b[i] or 0) + carry
        r[i] = v % BASE
        carry = v // BASE
    end
    if carry > 0 then r[#r + 1] = carry end
    return r
end
local function tostr(a)
    local parts = {tostring(a[#a])}
    for i = #a - 1, 1, -1 do parts[#parts + 1] = string.format("%07d", a[i]) end
    return table.concat(parts)
end
local function modsmall(a, m)
    local r = 0
    for i = #a, 1, -1 do r = (r * BASE + a[i]) % m end
    return r
end
local function pow(b, e)
    local a = {1}
    for _ = 1, e do mulsmall(a, b) end
    return a
end
local function run()
    local f = {1}
    for i = 2, 800 do mulsmall(f, i) end
    local t = tostr(f)
    local s = 0
    for i = 1, #t do s = s + (t:byte(i) - 48) end
    local p = add(pow(3, 500), pow(7, 300))
    return string.format("%d %d %d", #t, s, modsmall(p, 1000000007))
end
print(run())
