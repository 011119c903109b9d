-- switch-based tokenizing of a generated arithmetic text.
local function run()
    local text = string.rep("x1 = (alpha + 42) * beta7 - 3;\n", 800)
    local n = #text
    local idents, numbers, ops, other = 0, 0, 0, 0
    local i = 1
    while i <= n do
        local c = text:sub(i, i)
        if c >= "a" and c <= "z" then
            idents = idents + 1
            i = i + 1
            while i <= n and text:sub(i, i):match("%w") do i = i + 1 end
        elseif c >= "0" and c <= "9" then
            numbers = numbers + 1
            i = i + 1
            while i <= n and text:sub(i, i):match("%d") do i = i + 1 end
        else
            if c == "+" or c == "-" or c == "*" or c == "=" or c == "(" or c == ")" then
                ops = ops + 1
            elseif c == " " or c == "\n" then
            else
                other = other + 1
            end
            i = i + 1
        end
    end
    return string.format("%d %d %d %d", idents, numbers, ops, other)
end
print(run())
