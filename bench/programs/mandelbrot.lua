-- mandelbrot: float arithmetic (prints the in-set count and the total iteration count)
-- Grid steps are powers of two and the iteration limit is low, so that single and double
-- precision give the same counts.
local W, H, M = 1280, 1024, 20

local function frame(off)
  local step = 1.0 / 512.0
  local count, iters = 0, 0
  for y = 0, H - 1 do
    local ci = y * step - 1.0 + off
    for x = 0, W - 1 do
      local cr = x * step - 2.0 + off
      local zr, zi, i = 0.0, 0.0, 0
      while i < M and zr * zr + zi * zi <= 4.0 do
        local t = zr * zr - zi * zi + cr
        zi = 2.0 * zr * zi + ci
        zr = t
        i = i + 1
      end
      if i == M then count = count + 1 end
      iters = iters + i
    end
  end
  return count, iters
end

local c0, i0 = frame(0.0)
local c1, i1 = frame(1.0 / 1024.0)
print(c0 + c1)
print(i0 + i1)
