; A square drawn with the DAC, the reference and RAMP from timer 1's PB7, hand-assembled.
; Each line: address, bytes, mnemonic and cycles. N is timer 1's count, D the side's DAC
; value, M = 0x100 - D. From the centre, the beam on throughout; each side lasts the 5 cycles
; of the STA that starts timer 1 (stopped before, so they count nothing) plus N counted
; cycles, so the side is (N + 5) x D. The table at E080 holds (Y DAC, X DAC) per side.
; Read by tests/unit/vectrex_rom.h and tests/cli/test_vectrex.py.
E000  86 CC        ; LDA #$CC        (2)
E002  B7 D0 0C     ; STA $D00C       (5) PCR: CA2 low, beam off: zero
E005  86 80        ; LDA #$80        (2)
E007  B7 D0 0B     ; STA $D00B       (5) ACR: T1 one-shot, PB7 is the ramp
E00A  86 00        ; LDA #$00        (2)
E00C  B7 D0 01     ; STA $D001       (5) DAC 0x80
E00F  86 02        ; LDA #$02        (2)
E011  B7 D0 00     ; STA $D000       (5) mux 1 held: reference 0x80
E014  86 03        ; LDA #$03        (2)
E016  B7 D0 00     ; STA $D000       (5) hold off before the DAC changes
E019  86 7F        ; LDA #$7F        (2)
E01B  B7 D0 01     ; STA $D001       (5) DAC 0xFF
E01E  86 04        ; LDA #$04        (2)
E020  B7 D0 00     ; STA $D000       (5) mux 2 held: intensity 0x7F
E023  86 01        ; LDA #$01        (2)
E025  B7 D0 00     ; STA $D000       (5) holds off
E028  86 CE        ; LDA #$CE        (2)
E02A  B7 D0 0C     ; STA $D00C       (5) CA2 high, beam off
E02D  86 EE        ; LDA #$EE        (2)
E02F  B7 D0 0C     ; STA $D00C       (5) beam on
E032  8E E0 80     ; LDX #$E080      (3)
E035  C6 04        ; LDB #4          (2)
E037  A6 80        ; side: LDA ,X+   (6) Y DAC
E039  B7 D0 01     ; STA $D001       (5)
E03C  86 00        ; LDA #$00        (2)
E03E  B7 D0 00     ; STA $D000       (5) mux 0 held: Y
E041  86 01        ; LDA #$01        (2)
E043  B7 D0 00     ; STA $D000       (5) holds off
E046  A6 80        ; LDA ,X+         (6) X DAC
E048  B7 D0 01     ; STA $D001       (5)
E04B  86 N         ; LDA #N          (2)
E04D  B7 D0 04     ; STA $D004       (5) T1 latch low
E050  4F           ; CLRA            (2)
E051  B7 D0 05     ; STA $D005       (5) T1 high: start, PB7 low
E054  B6 D0 0D     ; wait: LDA $D00D (5)
E057  84 40        ; ANDA #$40       (2)
E059  27 F9        ; BEQ wait        (3)
E05B  B6 D0 04     ; LDA $D004       (5) stop T1: the next STA $D005 counts nothing
E05E  5A           ; DECB            (2)
E05F  26 D6        ; BNE side        (3)
E061  86 CE        ; LDA #$CE        (2)
E063  B7 D0 0C     ; STA $D00C       (5) beam off
E066  20 FE        ; BRA *           (3)
E080  00 D       ; side 1: Y 0, X +D
E082  M 00       ; side 2: Y +D (DAC -D), X 0
E084  00 M       ; side 3: Y 0, X -D
E086  D 00       ; side 4: Y -D (DAC +D), X 0
