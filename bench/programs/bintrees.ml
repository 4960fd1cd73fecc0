(* bintrees: allocation-heavy binary trees (many short-lived trees, one long-lived) *)
type tree = Leaf | Node of tree * tree

let rec make d = if d = 0 then Node (Leaf, Leaf) else Node (make (d - 1), make (d - 1))

let rec check t =
  match t with Node (Leaf, _) | Leaf -> 1 | Node (l, r) -> 1 + check l + check r

let () =
  let maxdepth = 15 in
  Printf.printf "%d\n" (check (make (maxdepth + 1)));
  let long = make maxdepth in
  let d = ref 4 in
  while !d <= maxdepth do
    let iters = 1 lsl (maxdepth - !d + 3) in
    let sum = ref 0 in
    for _ = 1 to iters do
      sum := !sum + check (make !d)
    done;
    Printf.printf "%d\n%d\n" iters !sum;
    d := !d + 2
  done;
  Printf.printf "%d\n" (check long)
