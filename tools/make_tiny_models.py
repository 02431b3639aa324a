#!/usr/bin/python3
"""Writes tiny YOLO-layout ONNX detectors whose outputs are planted, so tests know every box exactly.

    /usr/bin/python3 tools/make_tiny_models.py OUT_DIR

Each model averages the image over square cells (AveragePool) and maps each cell's mean colour
through a 1x1 convolution, so a class score is the mean red or green of its cell (input scaled to
0..1, RGB). Box values come from constants. Models (class names "person", "helmet"):

  tiny_v8.onnx        input 1x3x64x64, output [1, 6, 4]: YOLOv8 layout (cx, cy, w, h, 2 scores)
                      for the four 32x32 cells (top-left, top-right, bottom-left, bottom-right)
  tiny_v8_plain.onnx  the same without the "names" metadata entry
  tiny_v8_broken.onnx the same with a NaN box (top-right) and a huge one (bottom-left), as a
                      broken export might give
  tiny_v5.onnx        input 1x3x64x64, output [1, 4, 7]: YOLOv5 layout (cx, cy, w, h, objectness,
                      2 scores), the same cells
  tiny_v8raw.onnx     input of any size, output [1, 64 + 2, N]: the raw YOLOv8 head (16 distance bins
                      per side, then class logits) over strides 8, 16 and 32; every side is one
                      stride long, and only the stride-32 cells score (logit 20 * colour - 10)
  tiny_flat.onnx      input 1x3x64x64, output [1, 24]: no detector layout
  tiny_v8_broadcast.onnx  the YOLOv8 layout times a broadcast [1, 4] constant, which OpenCV 4.6
                      loads but cannot run

The planted boxes (in 64x64 input pixels) are listed in BOXES; tests repeat them as literals.
Needs Debian's python3-onnx and python3-numpy; run it with Debian's own interpreter.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

NAMES = "{0: 'person', 1: 'helmet'}"
NC = 2
BINS = 16
# cx, cy, w, h per 32x32 cell in row-major order. Cell 3's box overlaps cell 0's (IoU 0.84).
BOXES = [(16, 16, 20, 24), (48, 16, 30, 10), (16, 48, 32, 32), (17, 17, 20, 24)]
OBJECTNESS = [1.0, 0.5, 1.0, 1.0]


def class_weights(rows, gain=1.0):
    """1x1 convolution weights for `rows` output channels where class 0 reads red, class 1 green."""
    w = np.zeros((rows, 3, 1, 1), np.float32)
    w[rows - 2, 0] = gain
    w[rows - 1, 1] = gain
    return w


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def const(self, arr):
        self.count += 1
        name = f"c{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def node(self, op, inputs, **attrs):
        self.count += 1
        out = f"t{self.count}"
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def cell_head(self, image, stride, weight, bias, cells):
        """[1, channels, cells]: the convolution of each stride x stride cell's mean colour."""
        pooled = self.node("AveragePool", [image], kernel_shape=[stride, stride], strides=[stride, stride])
        conv = self.node("Conv", [pooled, self.const(weight), self.const(bias)], kernel_shape=[1, 1])
        return self.node("Reshape", [conv, self.const(np.array([1, weight.shape[0], cells], np.int64))])

    def save(self, path, output, input_shape, output_shape, names=True):
        self.nodes[-1].output[0] = "output"
        graph = helper.make_graph(
            self.nodes, "tiny",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, input_shape)],
            [helper.make_tensor_value_info("output", TensorProto.FLOAT, output_shape)],
            self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)],
                                  producer_name="tavik make_tiny_models")
        model.ir_version = 7
        if names:
            helper.set_model_props(model, {"names": NAMES})
        onnx.checker.check_model(model)
        onnx.save(model, path)


def decoded_model(path, v5, names=True, boxes=BOXES):
    rows = 5 + NC if v5 else 4 + NC
    planted = np.zeros((1, rows, 4), np.float32)
    for cell, box in enumerate(boxes):
        planted[0, :4, cell] = box
        if v5:
            planted[0, 4, cell] = OBJECTNESS[cell]
    g = Graph()
    head = g.cell_head("images", 32, class_weights(rows), np.zeros(rows, np.float32), 4)
    out = g.node("Add", [head, g.const(planted)])          # full-shape constant: no broadcasting
    if v5:
        out = g.node("Transpose", [out], perm=[0, 2, 1])
    g.save(path, out, [1, 3, 64, 64], [1, 4, rows] if v5 else [1, rows, 4], names)


def raw_model(path):
    rows = 4 * BINS + NC
    g = Graph()
    levels = []
    for stride in (8, 16, 32):
        bias = np.zeros(rows, np.float32)
        bias[[side * BINS + 1 for side in range(4)]] = 30.0   # every side: one stride
        bias[4 * BINS:] = -10.0
        weight = class_weights(rows, 20.0 if stride == 32 else 0.0)
        pooled = g.node("AveragePool", ["images"], kernel_shape=[stride, stride], strides=[stride, stride])
        conv = g.node("Conv", [pooled, g.const(weight), g.const(bias)], kernel_shape=[1, 1])
        levels.append(g.node("Reshape", [conv, g.const(np.array([1, rows, -1], np.int64))]))
    out = g.node("Concat", levels, axis=2)
    g.save(path, out, [1, 3, "height", "width"], [1, rows, "anchors"])


def flat_model(path):
    """Output [1, 24]: the decoded values in one row, a shape no detector layout has."""
    g = Graph()
    head = g.cell_head("images", 32, class_weights(4 + NC), np.zeros(4 + NC, np.float32), 4)
    out = g.node("Reshape", [head, g.const(np.array([1, 4 * (4 + NC)], np.int64))])
    g.save(path, out, [1, 3, 64, 64], [1, 4 * (4 + NC)])


def broadcast_model(path):
    """The YOLOv8 layout times a per-anchor stride by broadcasting ([1, 6, 4] * [1, 4]), as stock
    YOLOv8 decode steps do: OpenCV 4.6 loads it but cannot run it."""
    rows = 4 + NC
    g = Graph()
    head = g.cell_head("images", 32, class_weights(rows), np.zeros(rows, np.float32), 4)
    out = g.node("Mul", [head, g.const(np.ones((1, 4), np.float32))])
    g.save(path, out, [1, 3, 64, 64], [1, rows, 4])


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    decoded_model(os.path.join(out_dir, "tiny_v8.onnx"), v5=False)
    decoded_model(os.path.join(out_dir, "tiny_v8_plain.onnx"), v5=False, names=False)
    broken = [BOXES[0], (float("nan"), 16, 30, 10), (1e30, 48, 1e30, 32), BOXES[3]]
    decoded_model(os.path.join(out_dir, "tiny_v8_broken.onnx"), v5=False, boxes=broken)
    decoded_model(os.path.join(out_dir, "tiny_v5.onnx"), v5=True)
    raw_model(os.path.join(out_dir, "tiny_v8raw.onnx"))
    flat_model(os.path.join(out_dir, "tiny_flat.onnx"))
    broadcast_model(os.path.join(out_dir, "tiny_v8_broadcast.onnx"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_tiny_models.py OUT_DIR")
    main(sys.argv[1])
