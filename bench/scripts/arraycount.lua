-- Arrays as counters: incr on elements, array names, array size.
local function run()
    local a = {}
    local size = 0
    local seed = 11
    for i = 1, 100000 do
        seed = (seed * 69069 + 1) % 4294967296
        local k = seed % 1009
        if a[k] ~= nil then
            a[k] = a[k] + 1
        else
            a[k] = 1
            size = size + 1
        end
    end
    local total, mx = 0, 0
    for _, v in pairs(a) do
        total = total + v
        if v > mx then mx = v end
    end
    return string.format("%d %d %d", size, total, mx)
end
print(run())
