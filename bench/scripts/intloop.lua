-- Integer loops: nested for/while with modular arithmetic.
local function run()
    local s = 0
    for i = 0, 1999 do
        local j = 0
        while j < 1000 do
            s = (s + i * j + 7) % 1000003
            j = j + 1
        end
    end
    return s
end
print(run())
