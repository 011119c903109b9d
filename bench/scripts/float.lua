-- Floating-point loops: a series for pi and a small Mandelbrot count.
local function series(n)
    local s = 0.0
    local sign = 1.0
    for k = 0, n - 1 do
        s = s + sign / (2.0 * k + 1.0)
        sign = -sign
    end
    return 4.0 * s
end
local function mandel(size)
    local count = 0
    for y = 0, size - 1 do
        local ci = 2.0 * y / size - 1.0
        for x = 0, size - 1 do
            local cr = 2.5 * x / size - 2.0
            local zr, zi, i = 0.0, 0.0, 0
            while i < 50 and zr * zr + zi * zi < 4.0 do
                local t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                i = i + 1
            end
            if i == 50 then
                count = count + 1
            end
        end
    end
    return count
end
print(string.format("%.9f", series(1000000)))
print(mandel(200))
