-- evaluator: tree-walking evaluation of an expression tree (a sum type as tagged tables)
-- Tags: 0 Num n, 1 Var, 2 Add a b, 3 Sub a b, 4 Mul a b, 5 Neg a, 6 Ifz c a b.
-- Arithmetic is modulo the prime 32749, so that products fit in 30 bits.
local function nextseed(s)
  return (s * 1103 + 12345) & 0x3FFFFFFF
end

local function mk(d, seed)
  if d == 0 then
    if seed % 3 == 0 then return { 1 } end
    return { 0, seed % 100 }
  end
  local s1 = nextseed(seed)
  local s2 = nextseed(s1)
  local k = seed % 9
  if k < 3 then return { 2, mk(d - 1, s1), mk(d - 1, s2) }
  elseif k < 5 then return { 3, mk(d - 1, s1), mk(d - 1, s2) }
  elseif k < 7 then return { 4, mk(d - 1, s1), mk(d - 1, s2) }
  elseif k < 8 then return { 5, mk(d - 1, s1) }
  else return { 6, mk(d - 1, s1), mk(d - 1, s2), mk(d - 1, nextseed(s2)) }
  end
end

local function ev(e, x)
  local tag = e[1]
  if tag == 0 then return e[2]
  elseif tag == 1 then return x
  elseif tag == 2 then return (ev(e[2], x) + ev(e[3], x)) % 32749
  elseif tag == 3 then return (ev(e[2], x) - ev(e[3], x) + 32749) % 32749
  elseif tag == 4 then return (ev(e[2], x) * ev(e[3], x)) % 32749
  elseif tag == 5 then return (32749 - ev(e[2], x)) % 32749
  else
    if ev(e[2], x) == 0 then return ev(e[3], x) end
    return ev(e[4], x)
  end
end

local tree = mk(16, 42)
local total = 0
for x = 0, 119 do
  total = (total + ev(tree, x)) & 0x3FFFFFFF
end
print(total)
