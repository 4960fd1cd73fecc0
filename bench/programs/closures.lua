-- closures: higher-order map/filter/fold written in the program, over cons lists, with closures
-- A list is nil or a cell {head, tail}.
local function map(f, l)
  if l == nil then return nil end
  return { f(l[1]), map(f, l[2]) }
end

local function filter(p, l)
  if l == nil then return nil end
  if p(l[1]) then return { l[1], filter(p, l[2]) } end
  return filter(p, l[2])
end

local function fold(f, acc, l)
  if l == nil then return acc end
  return fold(f, f(acc, l[1]), l[2])
end

local function adder(k)
  return function(x) return x + k end
end

local function range(a, b)
  if a >= b then return nil end
  return { a, range(a + 1, b) }
end

local total = 0
for r = 0, 19999 do
  local l = range(0, 100)
  local l2 = map(function(x) return x * 3 + r end, l)
  local l3 = filter(function(x) return (x & 1) == 0 end, l2)
  local l4 = map(adder(r & 15), l3)
  local s = fold(function(a, x) return (a + x) & 0xFFFFF end, 0, l4)
  total = (total + s) & 0x3FFFFFFF
end
print(total)
