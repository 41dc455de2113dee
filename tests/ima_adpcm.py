"""The reference IMA ADPCM decoder (Interactive Multimedia Association, 1992)
for the tests: 4-bit codes, two per byte, the earlier sample in the high
nibble; predictor kept within -32768..32767, step index within 0..88."""

STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55,
         60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307,
         337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411,
         1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358,
         5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500,
         20350, 22385, 24623, 27086, 29794, 32767]
INDEX = [-1, -1, -1, -1, 2, 4, 6, 8] * 2


class ImaDecoder:
    """One stream's decoder state; a new decoder starts at predictor 0, index 0."""

    def __init__(self):
        self.pred, self.index = 0, 0

    def nibble(self, code):
        step = STEPS[self.index]
        diff = step >> 3
        if code & 4:
            diff += step
        if code & 2:
            diff += step >> 1
        if code & 1:
            diff += step >> 2
        self.pred = max(-32768, min(32767, self.pred - diff if code & 8 else self.pred + diff))
        self.index = max(0, min(88, self.index + INDEX[code]))
        return self.pred

    def block(self, data):
        out = []
        for b in data:
            out.append(self.nibble(b >> 4))
            out.append(self.nibble(b & 15))
        return out


def decode_stream(blocks):
    """[(key, data)] blocks of one stream; the state starts afresh at each key block."""
    out = []
    dec = ImaDecoder()
    for key, data in blocks:
        if key:
            dec = ImaDecoder()
        out += dec.block(data)
    return out
