-- A prime sieve over a list: lrepeat, lset, lindex and a word join.
local function run(n)
    local flags = {}
    for i = 0, n do flags[i] = 1 end
    flags[0] = 0
    flags[1] = 0
    local i = 2
    while i * i <= n do
        if flags[i] == 1 then
            for j = i * i, n, i do flags[j] = 0 end
        end
        i = i + 1
    end
    local count, last = 0, 0
    for k = 0, n do
        if flags[k] == 1 then
            count = count + 1
            last = k
        end
    end
    return string.format("%d %d", count, last)
end
print(run(200000))
