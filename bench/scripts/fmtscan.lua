-- format and scan: numbers to text and back.
local function run()
    local total, fsum, last = 0, 0.0, ""
    for i = 0, 29999 do
        local line = string.format("%05d:%x:%.3f:%s", i, i * 7, i / 8.0, "item" .. i)
        local a, b, c, d = line:match("^(%d+):(%x+):([%d%.]+):(.*)$")
        total = total + tonumber(a, 10) + tonumber(b, 16)
        fsum = fsum + tonumber(c)
        last = line
    end
    return string.format("%d %.3f %s", total, fsum, last)
end
print(run())
