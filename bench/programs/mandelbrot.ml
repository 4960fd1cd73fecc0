(* mandelbrot: float arithmetic (prints the in-set count and the total iteration count) *)
(* Grid steps are powers of two and the iteration limit is low, so that single and double
   precision give the same counts. *)
let w = 1280
let h = 1024
let m = 20

let frame off =
  let step = 1.0 /. 512.0 in
  let count = ref 0 and iters = ref 0 in
  for y = 0 to h - 1 do
    let ci = float_of_int y *. step -. 1.0 +. off in
    for x = 0 to w - 1 do
      let cr = float_of_int x *. step -. 2.0 +. off in
      let zr = ref 0.0 and zi = ref 0.0 and i = ref 0 in
      while !i < m && !zr *. !zr +. !zi *. !zi <= 4.0 do
        let t = !zr *. !zr -. !zi *. !zi +. cr in
        zi := 2.0 *. !zr *. !zi +. ci;
        zr := t;
        incr i
      done;
      if !i = m then incr count;
      iters := !iters + !i
    done
  done;
  (!count, !iters)

let () =
  let c0, i0 = frame 0.0 in
  let c1, i1 = frame (1.0 /. 1024.0) in
  Printf.printf "%d\n%d\n" (c0 + c1) (i0 + i1)
