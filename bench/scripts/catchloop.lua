-- Exceptions in loops: catch and try around failing and succeeding bodies.
local function risky(i)
    if i % 3 == 0 then
        error("bad " .. i)
    end
    return i * 2
end
local function run()
    local ok, bad, total = 0, 0, 0
    for i = 0, 39999 do
        local good, r = pcall(risky, i)
        if not good then
            bad = bad + 1
        else
            ok = ok + 1
            total = total + r
        end
    end
    local caught = 0
    for i = 0, 19999 do
        local good = pcall(risky, i)
        if not good then caught = caught + 1 end
        total = total + 1
    end
    return string.format("%d %d %d %d", ok, bad, total, caught)
end
print(run())
