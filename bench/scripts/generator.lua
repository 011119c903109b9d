-- Generator resumption: a coroutine yields 1,000,000 values to its caller.
local function counter(n)
    for i = 0, n - 1 do
        coroutine.yield(i)
    end
    return -1
end
local gen = coroutine.wrap(counter)
local sum, count = 0, 0
while true do
    local v = gen(1000000)
    if v < 0 then break end
    sum = sum + v
    count = count + 1
end
print(count .. " " .. sum)
