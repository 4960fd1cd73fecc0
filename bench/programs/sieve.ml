(* sieve: array indexing (sieve of Eratosthenes over a preallocated table) *)
let sieve n =
  let t = Array.make (n + 1) 1 in
  t.(0) <- 0;
  t.(1) <- 0;
  let i = ref 2 in
  while !i * !i <= n do
    if t.(!i) = 1 then begin
      let j = ref (!i * !i) in
      while !j <= n do
        t.(!j) <- 0;
        j := !j + !i
      done
    end;
    incr i
  done;
  let count = ref 0 in
  for k = 0 to n do
    count := !count + t.(k)
  done;
  !count

let () =
  let total = ref 0 in
  for r = 0 to 17 do
    total := !total + sieve (1000000 + r)
  done;
  Printf.printf "%d\n" !total
