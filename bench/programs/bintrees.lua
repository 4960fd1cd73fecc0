-- bintrees: allocation-heavy binary trees (many short-lived trees, one long-lived)
-- A node is {left, right}; a leaf has nil children.
local function make(d)
  if d == 0 then return { nil, nil } end
  return { make(d - 1), make(d - 1) }
end

local function check(t)
  if t[1] == nil then return 1 end
  return 1 + check(t[1]) + check(t[2])
end

local maxdepth = 15
print(check(make(maxdepth + 1)))
local long = make(maxdepth)
for d = 4, maxdepth, 2 do
  local iters = 1 << (maxdepth - d + 3)
  local sum = 0
  for i = 1, iters do
    sum = sum + check(make(d))
  end
  print(iters)
  print(sum)
end
print(check(long))
