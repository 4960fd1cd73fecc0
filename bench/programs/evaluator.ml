(* evaluator: tree-walking evaluation of an expression tree (a variant type and match) *)
(* Arithmetic is modulo the prime 32749, so that products fit in 30 bits. *)
type expr =
  | Num of int
  | Var
  | Add of expr * expr
  | Sub of expr * expr
  | Mul of expr * expr
  | Neg of expr
  | Ifz of expr * expr * expr

let nextseed s = (s * 1103 + 12345) land 0x3FFFFFFF

let rec mk d seed =
  if d = 0 then (if seed mod 3 = 0 then Var else Num (seed mod 100))
  else
    let s1 = nextseed seed in
    let s2 = nextseed s1 in
    let k = seed mod 9 in
    if k < 3 then Add (mk (d - 1) s1, mk (d - 1) s2)
    else if k < 5 then Sub (mk (d - 1) s1, mk (d - 1) s2)
    else if k < 7 then Mul (mk (d - 1) s1, mk (d - 1) s2)
    else if k < 8 then Neg (mk (d - 1) s1)
    else Ifz (mk (d - 1) s1, mk (d - 1) s2, mk (d - 1) (nextseed s2))

let rec ev e x =
  match e with
  | Num n -> n
  | Var -> x
  | Add (a, b) -> (ev a x + ev b x) mod 32749
  | Sub (a, b) -> (ev a x - ev b x + 32749) mod 32749
  | Mul (a, b) -> ev a x * ev b x mod 32749
  | Neg a -> (32749 - ev a x) mod 32749
  | Ifz (c, a, b) -> if ev c x = 0 then ev a x else ev b x

let () =
  let tree = mk 16 42 in
  let total = ref 0 in
  for x = 0 to 119 do
    total := (!total + ev tree x) land 0x3FFFFFFF
  done;
  Printf.printf "%d\n" !total
