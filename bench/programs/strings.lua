-- strings: building strings by concatenation and searching them for substrings
local function build(n, r)
  local s = ""
  for i = 0, n - 1 do
    s = s .. tostring((i * 7 + r) % 1000) .. ","
  end
  return s
end

-- Number of (possibly overlapping) occurrences of p in s.
local function count(s, p)
  local c = 0
  local pos = string.find(s, p, 1, true)
  while pos ~= nil do
    c = c + 1
    pos = string.find(s, p, pos + 1, true)
  end
  return c
end

local total = 0
for r = 0, 29999 do
  local s = build(120, r)
  total = (total + #s + count(s, tostring(r % 100)) + count(s, "9,1")) & 0x3FFFFFFF
end
print(total)
