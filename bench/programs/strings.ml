(* strings: building strings by concatenation and searching them for substrings *)
(* The standard library has no substring search, so it is written here. *)
let build n r =
  let s = ref "" in
  for i = 0 to n - 1 do
    s := !s ^ string_of_int ((i * 7 + r) mod 1000) ^ ","
  done;
  !s

(* Position of the first occurrence of p in s at or after start, or -1. *)
let find s p start =
  let n = String.length s and m = String.length p in
  let rec matches i j = j >= m || (s.[i + j] = p.[j] && matches i (j + 1)) in
  let rec go i = if i + m > n then -1 else if matches i 0 then i else go (i + 1) in
  go start

(* Number of (possibly overlapping) occurrences of p in s. *)
let count s p =
  let c = ref 0 in
  let pos = ref (find s p 0) in
  while !pos >= 0 do
    incr c;
    pos := find s p (!pos + 1)
  done;
  !c

let () =
  let total = ref 0 in
  for r = 0 to 29999 do
    let s = build 120 r in
    total :=
      (!total + String.length s + count s (string_of_int (r mod 100)) + count s "9,1")
      land 0x3FFFFFFF
  done;
  Printf.printf "%d\n" !total
