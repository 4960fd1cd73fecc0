(* closures: higher-order map/filter/fold written in the program, over lists, with closures *)
let rec map f l = match l with [] -> [] | h :: t -> f h :: map f t

let rec filter p l =
  match l with [] -> [] | h :: t -> if p h then h :: filter p t else filter p t

let rec fold f acc l = match l with [] -> acc | h :: t -> fold f (f acc h) t

let adder k = fun x -> x + k

let rec range a b = if a >= b then [] else a :: range (a + 1) b

let () =
  let total = ref 0 in
  for r = 0 to 19999 do
    let l = range 0 100 in
    let l2 = map (fun x -> x * 3 + r) l in
    let l3 = filter (fun x -> x land 1 = 0) l2 in
    let l4 = map (adder (r land 15)) l3 in
    let s = fold (fun a x -> (a + x) land 0xFFFFF) 0 l4 in
    total := (!total + s) land 0x3FFFFFFF
  done;
  Printf.printf "%d\n" !total
