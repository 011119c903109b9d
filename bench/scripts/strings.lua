-- String building and string commands: append, length, index, first, range, map.
local function run()
    local letters = "abcdefghij"
    local s = ""
    for i = 0, 19999 do
        local k = i % 10 + 1
        s = s .. letters:sub(k, k)
        if i % 7 == 0 then
            s = s .. " "
        end
    end
    local n = #s
    local count = 0
    local pos = 1
    while true do
        local p = s:find("cd", pos, true)
        if p == nil then break end
        count = count + 1
        pos = p + 1
    end
    local head = s:sub(1, 30)
    local up = head:upper()
    local mapped = head:gsub("[ab]", {a = "1", b = "2"})
    local total = 0
    for i = 1, n, 3 do
        if s:sub(i, i) == "e" then
            total = total + 1
        end
    end
    return string.format("%d %d %d %s %s", n, count, total, up, mapped)
end
print(run())
