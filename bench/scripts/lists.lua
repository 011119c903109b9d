-- List building and sorting: lappend, lindex, llength, lsort, lrange.
local function run()
    local seed = 12345
    local l = {}
    for i = 1, 60000 do
        seed = (seed * 1103515245 + 12345) % 2147483648
        l[#l + 1] = seed % 100000
    end
    table.sort(l)
    local total = 0
    for _, x in ipairs(l) do
        total = total + x
    end
    local words = {}
    for i = 1, 1000 do
        words[#words + 1] = "w" .. l[i]
    end
    table.sort(words)
    return string.format("%d %d %d %d %s %s", #l, l[1], l[#l], total, words[1], words[#words])
end
print(run())
