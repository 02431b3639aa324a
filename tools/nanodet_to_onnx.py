#!/usr/bin/python3
"""Converts the COCO NanoDet detector of a TFJS graph model (models/nanodet.json + .bin) into an
ONNX file that OpenCV 4.6's DNN module loads.

    /usr/bin/python3 tools/nanodet_to_onnx.py nanodet.json out.onnx

Only the operations that graph uses are handled. The six TFJS outputs (class scores and box
distributions per stride 8, 16, 32) are joined into one output [1, N, 80 + 4 * (reg_max + 1)],
rows ordered by stride, so the model layer decodes one tensor. The COCO class names go into the
metadata entry "names" in the usual export form "{0: 'person', ...}".

Needs Debian's python3-onnx and python3-numpy; run it with Debian's own interpreter.
"""
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

COCO_NAMES = [
    "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat",
    "traffic light", "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog",
    "horse", "sheep", "cow", "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella",
    "handbag", "tie", "suitcase", "frisbee", "skis", "snowboard", "sports ball", "kite",
    "baseball bat", "baseball glove", "skateboard", "surfboard", "tennis racket", "bottle",
    "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple", "sandwich", "orange",
    "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch", "potted plant",
    "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard", "cell phone",
    "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase", "scissors",
    "teddy bear", "hair drier", "toothbrush",
]

NHWC_TO_NCHW = [0, 3, 1, 2]
NCHW_TO_NHWC = [0, 2, 3, 1]
OUTPUT = "output"


def read_weights(model_json, base_dir):
    """The named constant tensors of the weights manifest, float16 widened to float32."""
    manifest = model_json["weightsManifest"]
    if len(manifest) != 1:
        raise SystemExit("expected one weights group")
    group = manifest[0]
    data = b"".join(open(os.path.join(base_dir, p), "rb").read() for p in group["paths"])
    weights, offset = {}, 0
    for w in group["weights"]:
        count = int(np.prod(w["shape"])) if w["shape"] else 1
        quant = w.get("quantization")
        if quant and quant.get("dtype") == "float16":
            arr = np.frombuffer(data, np.float16, count, offset).astype(np.float32)
            offset += 2 * count
        elif quant:
            raise SystemExit(f"unsupported quantization {quant}")
        else:
            dtype = {"float32": np.float32, "int32": np.int32}[w["dtype"]]
            arr = np.frombuffer(data, dtype, count, offset)
            offset += arr.itemsize * count
        weights[w["name"]] = arr.reshape(w["shape"])
    if offset != len(data):
        raise SystemExit(f"weights file holds {len(data)} bytes, manifest needs {offset}")
    return weights


def text_attr(node, key):
    return base64.b64decode(node["attr"][key]["s"]).decode()


def int_list_attr(node, key):
    return [int(i) for i in node["attr"][key]["list"]["i"]]


class Converter:
    """Walks the TFJS graph from its outputs and emits ONNX nodes in NCHW where ONNX needs it,
    wrapping NHWC operations in transposes that a later pass cancels."""

    def __init__(self, model_json, weights):
        self.nodes = {n["name"]: n for n in model_json["modelTopology"]["node"]}
        self.weights = weights
        self.shape = {}        # static shape of every emitted tensor, in the layout TF sees
        self.out_nodes = []
        self.initializers = []
        self.done = set()
        self.counter = 0

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}__{self.counter}"

    def const(self, prefix, arr):
        name = self.fresh(prefix)
        self.initializers.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def value(self, name):
        return self.weights[name.split(":")[0]]

    def add(self, op, inputs, outputs, **attrs):
        self.out_nodes.append(helper.make_node(op, inputs, outputs, **attrs))

    def transpose(self, src, perm, dst=None):
        dst = dst or self.fresh(src)
        self.add("Transpose", [src], [dst], perm=perm)
        self.shape[dst] = [self.shape[src][p] for p in perm]
        return dst

    @staticmethod
    def inputs_of(node):
        return [i[:-2] if i.endswith(":0") else i for i in node.get("input", [])]

    def emit(self, name):
        if name in self.done or name not in self.nodes:
            return
        node = self.nodes[name]
        self.done.add(name)
        for i in self.inputs_of(node):
            self.emit(i.split(":")[0])
        handler = getattr(self, "op_" + node["op"], None)
        if handler is None:
            raise SystemExit(f"unsupported operation {node['op']} at {name}")
        handler(name, node, self.inputs_of(node))

    # Nodes that only compute constant reshape targets; the reshape below fixes its own target.
    def op_Const(self, name, node, ins):
        pass

    op_SparseToDense = op_AddV2 = op_Const

    def op_Placeholder(self, name, node, ins):
        self.shape[name] = [int(d["size"]) for d in node["attr"]["shape"]["shape"]["dim"]]

    def op_Pad(self, name, node, ins):
        pads = self.value(ins[1]).astype(np.int64)          # [rank, 2]
        args = [ins[0], self.const("pads", np.concatenate([pads[:, 0], pads[:, 1]]))]
        if node["op"] == "PadV2":
            args.append(self.const("pad_value", np.array(self.value(ins[2]), np.float32)))
        self.add("Pad", args, [name], mode="constant")
        self.shape[name] = [d + a + b for d, (a, b) in zip(self.shape[ins[0]], pads)]

    op_PadV2 = op_Pad

    def op_Transpose(self, name, node, ins):
        self.transpose(ins[0], [int(v) for v in self.value(ins[1])], name)

    def op_Conv2D(self, name, node, ins):
        if text_attr(node, "data_format") != "NHWC" or text_attr(node, "padding") != "VALID":
            raise SystemExit(f"unsupported convolution at {name}")
        kernel = self.value(ins[1]).transpose(3, 2, 0, 1)   # HWIO -> OIHW
        strides = int_list_attr(node, "strides")[1:3]
        dilations = int_list_attr(node, "dilations")[1:3]
        src = self.transpose(ins[0], NHWC_TO_NCHW)
        out = self.fresh(name)
        self.add("Conv", [src, self.const("w", kernel)], [out], strides=strides,
                 dilations=dilations, kernel_shape=list(kernel.shape[2:]))
        n, _, h, w = self.shape[src]
        kh, kw = kernel.shape[2:]
        self.shape[out] = [n, kernel.shape[0],
                           (h - dilations[0] * (kh - 1) - 1) // strides[0] + 1,
                           (w - dilations[1] * (kw - 1) - 1) // strides[1] + 1]
        self.transpose(out, NCHW_TO_NHWC, name)

    def op_MaxPool(self, name, node, ins):
        if text_attr(node, "data_format") != "NHWC" or text_attr(node, "padding") != "VALID":
            raise SystemExit(f"unsupported pooling at {name}")
        ksize = int_list_attr(node, "ksize")[1:3]
        strides = int_list_attr(node, "strides")[1:3]
        src = self.transpose(ins[0], NHWC_TO_NCHW)
        out = self.fresh(name)
        self.add("MaxPool", [src], [out], kernel_shape=ksize, strides=strides)
        n, c, h, w = self.shape[src]
        self.shape[out] = [n, c, (h - ksize[0]) // strides[0] + 1, (w - ksize[1]) // strides[1] + 1]
        self.transpose(out, NCHW_TO_NHWC, name)

    def op_Add(self, name, node, ins):
        a, b = ins
        if b in self.weights and b not in self.shape:        # a bias over the last axis
            b = self.const("bias", self.value(b).astype(np.float32))
        self.add("Add", [a, b], [name])
        self.shape[name] = self.shape[a]

    def op_LeakyRelu(self, name, node, ins):
        self.add("LeakyRelu", [ins[0]], [name], alpha=float(node["attr"]["alpha"]["f"]))
        self.shape[name] = self.shape[ins[0]]

    def op_Sigmoid(self, name, node, ins):
        self.add("Sigmoid", [ins[0]], [name])
        self.shape[name] = self.shape[ins[0]]

    def op_Identity(self, name, node, ins):
        self.add("Identity", [ins[0]], [name])
        self.shape[name] = self.shape[ins[0]]

    def op_ConcatV2(self, name, node, ins):
        axis = int(self.value(ins[-1]))
        parts = ins[:-1]
        self.add("Concat", parts, [name], axis=axis)
        shape = list(self.shape[parts[0]])
        shape[axis] = sum(self.shape[p][axis] for p in parts)
        self.shape[name] = shape

    def op_ResizeBilinear(self, name, node, ins):
        attrs = node["attr"]
        if not attrs.get("half_pixel_centers", {}).get("b") or attrs.get("align_corners", {}).get("b"):
            raise SystemExit(f"unsupported resize at {name}")
        size = [int(v) for v in self.value(ins[1])]
        src = self.transpose(ins[0], NHWC_TO_NCHW)
        out = self.fresh(name)
        scales = np.array([1, 1, size[0] / self.shape[src][2], size[1] / self.shape[src][3]], np.float32)
        self.add("Resize", [src, self.const("roi", np.zeros(0, np.float32)), self.const("scales", scales)],
                 [out], mode="linear", coordinate_transformation_mode="half_pixel")
        self.shape[out] = self.shape[src][:2] + size
        self.transpose(out, NCHW_TO_NHWC, name)

    def op_SplitV(self, name, node, ins):
        sizes = [int(v) for v in self.value(ins[1])]
        axis = int(self.value(ins[2]))
        shape = self.shape[ins[0]]
        outs = [name] + [f"{name}:{i}" for i in range(1, len(sizes))]
        self.add("Split", [ins[0]], outs, axis=axis, split=sizes)
        for out, size in zip(outs, sizes):
            self.shape[out] = shape[:axis] + [size] + shape[axis + 1:]

    def op_Reshape(self, name, node, ins):
        # The graph only flattens [N, C, H, W] to [N, C, H*W] (its target is computed at run time).
        shape = self.shape[ins[0]]
        target = [shape[0], shape[1], int(np.prod(shape[2:]))]
        self.add("Reshape", [ins[0], self.const("shape", np.array(target, np.int64))], [name])
        self.shape[name] = target


def perm_of(node):
    return list(node.attribute[0].ints)


def prune(nodes):
    """Keeps the nodes the output depends on, in their order."""
    producer = {o: n for n in nodes for o in n.output}
    live, stack = set(), [OUTPUT]
    while stack:
        v = stack.pop()
        n = producer.get(v)
        if n is not None and id(n) not in live:
            live.add(id(n))
            stack.extend(n.input)
    return [n for n in nodes if id(n) in live]


def rewire(nodes, rename):
    def final(v):
        while v in rename:
            v = rename[v]
        return v
    for n in nodes:
        for k, v in enumerate(n.input):
            n.input[k] = final(v)


def cancel_transposes(nodes):
    """Bypasses transpose pairs whose permutations cancel."""
    producer = {o: n for n in nodes for o in n.output}
    rename = {}
    for n in nodes:
        first = producer.get(n.input[0]) if n.input else None
        if n.op_type == "Transpose" and first is not None and first.op_type == "Transpose":
            p1, p2 = perm_of(first), perm_of(n)
            if [p1[i] for i in p2] == list(range(len(p1))):
                rename[n.output[0]] = first.input[0]
    rewire(nodes, rename)
    return prune(nodes)


def fold_biases(nodes, initializer_names):
    """Conv -> Transpose(NCHW->NHWC) -> Add(bias) becomes Conv(bias) -> Transpose."""
    producer = {o: n for n in nodes for o in n.output}
    rename = {}
    for n in nodes:
        if n.op_type != "Add" or n.input[1] not in initializer_names:
            continue
        t = producer.get(n.input[0])
        if t is None or t.op_type != "Transpose" or perm_of(t) != NCHW_TO_NHWC:
            continue
        conv = producer.get(t.input[0])
        if conv is not None and conv.op_type == "Conv" and len(conv.input) == 2:
            conv.input.append(n.input[1])
            rename[n.output[0]] = n.input[0]
    rewire(nodes, rename)
    return prune(nodes)


def drop_identities(nodes):
    rewire(nodes, {n.output[0]: n.input[0] for n in nodes if n.op_type == "Identity"})
    return prune([n for n in nodes if n.op_type != "Identity"])


def names_literal(names):
    return "{" + ", ".join(f"{i}: '{n}'" for i, n in enumerate(names)) + "}"


def convert(src_json, out_path):
    model_json = json.load(open(src_json))
    conv = Converter(model_json, read_weights(model_json, os.path.dirname(os.path.abspath(src_json))))
    outputs = model_json["signature"]["outputs"].values()
    # Largest grid (stride 8) first; class scores and box distributions of each level side by side.
    outputs = sorted(outputs, key=lambda o: -int(o["tensorShape"]["dim"][1]["size"]))
    for o in outputs:
        conv.emit(o["name"].split(":")[0])
    nc = len(COCO_NAMES)
    cls = [o["name"].split(":")[0] for o in outputs if int(o["tensorShape"]["dim"][2]["size"]) == nc]
    reg = [o["name"].split(":")[0] for o in outputs if int(o["tensorShape"]["dim"][2]["size"]) != nc]
    if len(cls) != 3 or len(reg) != 3:
        raise SystemExit("expected class and box outputs for three strides")
    levels = []
    for c, r in zip(cls, reg):
        level = conv.fresh("level")
        conv.add("Concat", [c, r], [level], axis=2)
        levels.append(level)
    conv.add("Concat", levels, [OUTPUT], axis=1)
    rows = sum(conv.shape[c][1] for c in cls)
    width = conv.shape[cls[0]][2] + conv.shape[reg[0]][2]

    # Each pass can make transposes meet that the previous one kept apart.
    nodes, count = conv.out_nodes, None
    while count != len(nodes):
        count = len(nodes)
        nodes = cancel_transposes(nodes)
        nodes = fold_biases(nodes, {t.name for t in conv.initializers})
        nodes = drop_identities(nodes)
    used = {i for n in nodes for i in n.input}
    initializers = [t for t in conv.initializers if t.name in used]

    graph = helper.make_graph(
        nodes, "nanodet_coco",
        [helper.make_tensor_value_info("input_1", TensorProto.FLOAT, conv.shape["input_1"])],
        [helper.make_tensor_value_info(OUTPUT, TensorProto.FLOAT, [1, rows, width])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)],
                              producer_name="tavik nanodet_to_onnx")
    model.ir_version = 7
    helper.set_model_props(model, {"names": names_literal(COCO_NAMES),
                                   "source": model_json.get("generatedBy", "")})
    onnx.checker.check_model(model)
    onnx.save(model, out_path)
    print(f"nanodet_to_onnx: wrote {out_path}, output [1, {rows}, {width}], {len(nodes)} nodes")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: nanodet_to_onnx.py nanodet.json out.onnx")
    convert(sys.argv[1], sys.argv[2])
