local g = coroutine.wrap(function() local i = 0 while true do i = i + 1 coroutine.yield(i) end end)
local t0 = os.clock()
for n = 1, 1000000 do g() end
print("lua", os.clock() - t0)
