-- Dictionaries as counters: dict incr, dict get, dict size, dict keys.
local function run()
    local counts = {}
    local size = 0
    local seed = 7
    for i = 1, 100000 do
        seed = (seed * 69069 + 1) % 4294967296
        local k = "k" .. (seed % 997)
        local c = counts[k]
        if c == nil then
            size = size + 1
            counts[k] = 1
        else
            counts[k] = c + 1
        end
    end
    local keys = {}
    for k in pairs(counts) do keys[#keys + 1] = k end
    table.sort(keys)
    local best, bestN = "", 0
    for _, k in ipairs(keys) do
        local n = counts[k]
        if n > bestN then
            bestN = n
            best = k
        end
    end
    return string.format("%d %s %d", size, best, bestN)
end
print(run())
