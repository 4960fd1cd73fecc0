-- loops: nested counting loops with integer arithmetic (results masked to 30 bits)
local acc = 0
for i = 0, 8999 do
  for j = 0, 3999 do
    acc = (acc * 31 + i * j + (j ~ i) + j % 7 + (acc >> 5)) & 0x3FFFFFFF
  end
end
print(acc)
