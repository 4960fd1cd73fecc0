-- sieve: array indexing (sieve of Eratosthenes over a preallocated table)
local function sieve(n)
  local t = {}
  for i = 0, n do t[i] = 1 end
  t[0] = 0
  t[1] = 0
  local i = 2
  while i * i <= n do
    if t[i] == 1 then
      for j = i * i, n, i do t[j] = 0 end
    end
    i = i + 1
  end
  local count = 0
  for k = 0, n do count = count + t[k] end
  return count
end

local total = 0
for r = 0, 17 do
  total = total + sieve(1000000 + r)
end
print(total)
