(* loops: nested counting loops with integer arithmetic (results masked to 30 bits) *)
let () =
  let acc = ref 0 in
  for i = 0 to 8999 do
    for j = 0 to 3999 do
      acc := (!acc * 31 + i * j + (j lxor i) + j mod 7 + (!acc asr 5)) land 0x3FFFFFFF
    done
  done;
  Printf.printf "%d\n" !acc
