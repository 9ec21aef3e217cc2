"""KelpNet (one recurrent-unit network) and train_KelpNet, checked against numpy
references worked from the model's equations."""
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from korvex_ts_libs.deps.corvid.ml.causal_modeling.models.kelpnet import (  # noqa: E402
    KelpNet, train_KelpNet)

RATES = [0.0, 0.01, 0.05, 0.1, 0.99]
CPU = torch.device("cpu")


def elu(v):
    return np.where(v > 0, v, np.exp(np.minimum(v, 0)) - 1)


def numpy_params(net):
    return {k: v.detach().numpy().copy() for k, v in net.state_dict().items()}


def numpy_step(P, mask, u_prev, x):
    """One step of the unit; returns every intermediate."""
    r = elu(P["lin_r.weight"] @ u_prev + P["lin_r.bias"])
    z = np.concatenate([x, r])
    phi = elu(P["lin_xr2phi.weight"] @ z + P["lin_xr2phi.bias"])
    tile = np.tile(phi, len(mask) // len(phi))
    u = mask * u_prev + (1 - mask) * tile
    o = elu(P["lin_o.weight"] @ u + P["lin_o.bias"])
    y = P["lin_y.weight"] @ o + P["lin_y.bias"]
    return dict(r=r, z=z, phi=phi, u=u, o=o, y=y)


def net_of(n_in=4, n_out=2, d=3, rates=RATES, seed=0):
    torch.manual_seed(seed)
    return KelpNet(n_in, n_out, d, d, d, d, rates, "cpu")


# ---------------------------------------------------------------------------
# The network


def test_construction_attributes_and_layers():
    net = net_of(4, 2, 3)
    assert net.type == "kelpnet" and net.numScales == 5
    assert net.numParams == 128 == sum(p.numel() for p in net.parameters())
    assert list(net.state_dict()) == [
        "lin_xr2phi.weight", "lin_xr2phi.bias", "lin_r.weight", "lin_r.bias",
        "lin_o.weight", "lin_o.bias", "lin_y.weight", "lin_y.bias"]
    assert net.lin_xr2phi.weight.shape == (3, 4 + 3)
    assert all(p.dtype == torch.float64 for p in net.parameters())
    # each rate repeated d_phi times, with single-precision rounding
    mask = net.A_mask
    assert mask.shape == (1, 15) and mask.dtype == torch.float64 and not mask.requires_grad
    expected = np.repeat(np.array(RATES, dtype=np.float32).astype(np.float64), 3)
    assert mask.numpy()[0].tolist() == expected.tolist()
    assert mask[0, 3].item() == 0.009999999776482582
    assert net.u_t_prev.shape == (1, 15) and not net.u_t_prev.requires_grad
    assert not net.u_t_prev.any()
    with pytest.raises(TypeError):
        KelpNet(4, 2, 3, 3, 3, 3, (a for a in RATES), "cpu")


def test_two_steps_match_the_numpy_reference():
    net = net_of()
    P = numpy_params(net)
    mask = net.A_mask.numpy()[0]
    xs = np.random.default_rng(1).normal(size=(2, 4))
    state = np.zeros(15)
    prev = net.u_t_prev
    for x in xs:
        ref = numpy_step(P, mask, state, x)
        y = net.forward(torch.tensor(x))
        assert y is net.y_t and y.shape == (1, 2)
        np.testing.assert_allclose(y.detach().numpy()[0], ref["y"], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(net.phi_t.detach().numpy(), ref["phi"], rtol=1e-12)
        assert net.phi_tile.shape == (1, 15) and net.r_t.shape == (1, 3)
        np.testing.assert_allclose(net.u_t_prev.numpy()[0], ref["u"], rtol=1e-12)
        state = ref["u"]
    # the state object stays the same; it now holds u(t)'s storage, without history
    assert net.u_t_prev is prev and not net.u_t_prev.requires_grad
    assert net.u_t_prev.data_ptr() == net.u_t.data_ptr()
    # rate 0: the block is phi(t); rate 1 keeps its block
    frozen = net_of(rates=[0.0, 1.0])
    frozen.u_t_prev = torch.arange(6, dtype=torch.float64).view(1, 6)
    frozen.forward(torch.tensor(xs[0]))
    u = frozen.u_t_prev.numpy()[0]
    np.testing.assert_array_equal(u[:3], frozen.phi_t.detach().numpy())
    np.testing.assert_array_equal(u[3:], [3.0, 4.0, 5.0])


def test_reset_restarts_and_eval_changes_nothing():
    net = net_of()
    x = torch.tensor([0.5, -1.0, 2.0, 0.1], dtype=torch.float64)
    first = net.forward(x).detach().clone()
    second = net.forward(x).detach().clone()
    assert not torch.equal(first, second)
    net.reset_recurrent_stats()
    assert not net.u_t.any()  # u_t shares the state's storage
    net.eval()
    assert torch.equal(net.forward(x).detach(), first)


def test_state_dict_and_saved_state_continue_a_sequence():
    net = net_of()
    xs = torch.randn(3, 4, dtype=torch.float64)
    net.forward(xs[0])
    saved = net.u_t_prev.clone()
    expected = [net.forward(x).detach().clone() for x in xs[1:]]
    other = net_of(seed=5)
    other.load_state_dict(net.state_dict())
    other.u_t_prev = saved
    assert all(torch.equal(other.forward(x).detach(), e) for x, e in zip(xs[1:], expected))


def test_gradients_of_one_step_are_exact():
    """gradcheck on every layer and the input, from a non-zero recurrent state."""
    net = net_of()
    state = torch.randn(1, 15, dtype=torch.float64)
    names = [n for n, _ in net.named_parameters()]

    def step(x, *params):
        net.u_t_prev = state.clone()
        return torch.func.functional_call(net, dict(zip(names, params)), (x,))

    inputs = [torch.randn(4, dtype=torch.float64, requires_grad=True)]
    inputs += [p.detach().clone().requires_grad_() for p in net.parameters()]
    assert torch.autograd.gradcheck(step, inputs)


def test_lin_r_gradient_uses_the_state_each_step_read():
    """Over a block, lin_r's weight gradient sums r'(t) u(t-1)^T with the u(t-1) of each step."""
    net = net_of()
    P = numpy_params(net)
    mask = net.A_mask.numpy()[0]
    xs = np.random.default_rng(2).normal(size=(3, 4))
    loss = 0
    for x in xs:
        loss = loss + net.forward(torch.tensor(x)).sum()
    loss.backward()
    # reference: d(sum y)/dW_r, the state held fixed at what each step read
    grad = np.zeros_like(P["lin_r.weight"])
    state = np.zeros(15)
    for x in xs:
        s = numpy_step(P, mask, state, x)
        d_o = P["lin_y.weight"].sum(axis=0) * np.where(s["o"] > 0, 1, s["o"] + 1)
        d_u = P["lin_o.weight"].T @ d_o
        d_phi = ((1 - mask) * d_u).reshape(-1, 3).sum(axis=0)
        d_pre = d_phi * np.where(s["phi"] > 0, 1, s["phi"] + 1)
        d_r = P["lin_xr2phi.weight"][:, 4:].T @ d_pre
        d_rpre = d_r * np.where(s["r"] > 0, 1, s["r"] + 1)
        grad += np.outer(d_rpre, state)
        state = s["u"]
    np.testing.assert_allclose(net.lin_r.weight.grad.numpy(), grad, rtol=1e-10, atol=1e-12)


# ---------------------------------------------------------------------------
# The trainer


def numpy_train(P, mask, data, idx, nf, lr, lam1, lam2, epochs, batch):
    """Two-point blocks (one step per epoch), Adam, proximal steps and the loss record."""
    n = data.shape[0]
    names = list(P)
    m = {k: np.zeros_like(v) for k, v in P.items()}
    v2 = {k: np.zeros_like(v) for k, v in P.items()}
    b1, b2, eps = 0.9, 0.999, 1e-8
    records = []
    for e in range(epochs):
        snap = {k: v.copy() for k, v in P.items()}
        b = e % batch + 1
        t0 = (b - 1) * 2
        x, target = data[:, t0], data[idx * nf:(idx + 1) * nf, t0 + 1]
        s = numpy_step(P, mask, np.zeros(len(mask)), x)
        fit = ((s["y"] - target) ** 2).sum()
        # backward
        G = {}
        d_y = 2 * (s["y"] - target)
        G["lin_y.weight"], G["lin_y.bias"] = np.outer(d_y, s["o"]), d_y
        d_o = (P["lin_y.weight"].T @ d_y) * np.where(s["o"] > 0, 1, s["o"] + 1)
        G["lin_o.weight"], G["lin_o.bias"] = np.outer(d_o, s["u"]), d_o
        d_u = P["lin_o.weight"].T @ d_o
        d_phi = ((1 - mask) * d_u).reshape(-1, len(s["phi"])).sum(axis=0)
        d_pre = d_phi * np.where(s["phi"] > 0, 1, s["phi"] + 1)
        G["lin_xr2phi.weight"], G["lin_xr2phi.bias"] = np.outer(d_pre, s["z"]), d_pre
        d_r = P["lin_xr2phi.weight"][:, n:].T @ d_pre
        d_rpre = d_r * np.where(s["r"] > 0, 1, s["r"] + 1)
        G["lin_r.weight"], G["lin_r.bias"] = np.outer(d_rpre, np.zeros(len(mask))), d_rpre
        # Adam
        step = e + 1
        for k in names:
            m[k] = b1 * m[k] + (1 - b1) * G[k]
            v2[k] = b2 * v2[k] + (1 - b2) * G[k] ** 2
            mhat, vhat = m[k] / (1 - b1 ** step), v2[k] / (1 - b2 ** step)
            P[k] = P[k] - lr * mhat / (np.sqrt(vhat) + eps)
        # proximal steps (no decay: gamma 1)
        shrink = lambda a, t: np.sign(a) * np.maximum(np.abs(a) - t, 0)  # noqa: E731
        W = P["lin_xr2phi.weight"]
        W[:, n:] = shrink(W[:, n:], lam1 * lr)
        for k in names:
            if k != "lin_xr2phi.weight":
                P[k] = shrink(P[k], lam1 * lr)
        groups = np.sqrt((W[:, :n].reshape(W.shape[0], -1, nf) ** 2).sum(axis=(0, 2)))
        scale = np.maximum(groups - lam2 * lr, 0) / np.maximum(groups, 1e-8)
        W[:, :n] *= np.repeat(scale, nf)
        columns = np.sqrt((W[:, :n] ** 2).sum(axis=0))  # the record: one norm per input channel
        l1 = sum(np.abs(P[k]).sum() for k in names if k != "lin_xr2phi.weight")
        l1 += np.abs(W[:, n:]).sum()
        total = np.float32(np.float32(lam1 * l1) + np.float32(lam2 * columns.sum()))
        total = np.float32(total + np.float32(fit))
        delta = sum(((P[k] - snap[k]) ** 2).sum() for k in names)
        records.append((np.float32(fit), total, delta))
    return P, records


def test_three_epochs_match_the_numpy_reference(capsys):
    net = net_of(4, 2, 3)
    P = numpy_params(net)
    mask = net.A_mask.numpy()[0]
    data = np.random.default_rng(3).normal(size=(4, 6))
    P, records = numpy_train(P, mask, data, idx=1, nf=2, lr=0.05, lam1=0.3, lam2=2.0,
                             epochs=3, batch=2)
    out, loss = train_KelpNet(net, torch.tensor(data), CPU, 2, 2, 2, 1, 2, 3, 0.3, 2.0, 0.05,
                              1.0, 1, 0, -1.0, 1)
    assert out is net and loss.shape == (3, 2) and loss.dtype == torch.float32
    for k, value in net.state_dict().items():
        np.testing.assert_allclose(value.numpy(), P[k], rtol=1e-9, atol=1e-12, err_msg=k)
    np.testing.assert_allclose(loss.numpy(), [r[:2] for r in records], rtol=1e-6)
    # epochs 0 and 1 use batches 1 and 2; epoch 2 wraps to batch 1 and prints
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    assert lines[0] == ("Predicted Node = 1 \t epoch = 2 \t lr = 0.0500 \t Training loss = "
                        f"{records[2][1]:.4f} \t Fit error = {records[2][0]:.4f} \t Delta = "
                        f"{records[2][2]:f}")
    assert re.fullmatch(r"Elapsed time \(1\) = [0-9.e-]+ seconds", lines[1])


def test_group_step_zeroes_weak_nodes_and_keeps_the_direction_of_the_others():
    torch.manual_seed(1)
    data = torch.randn(6, 40, dtype=torch.float64)
    net = KelpNet(6, 2, 4, 4, 4, 4, [0.0, 0.5], "cpu")
    train_KelpNet(net, data, CPU, 2, 20, 5, 0, 2, 3, 0.0, 100.0, 0.01, 1.0, 1, 1, -1.0, 0)
    assert not net.lin_xr2phi.weight[:, :6].any()  # tau2 = 1 exceeds every group norm
    assert net.lin_xr2phi.weight[:, 6:].any()
    net = KelpNet(6, 2, 4, 4, 4, 4, [0.0, 0.5], "cpu")
    train_KelpNet(net, data, CPU, 2, 20, 5, 0, 2, 1, 0.0, 1.0, 0.01, 1.0, 1, 1, -1.0, 0)
    W = net.lin_xr2phi.weight.detach()[:, :6].numpy()
    assert (np.sqrt((W.reshape(4, 3, 2) ** 2).sum(axis=(0, 2))) > 0).all()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_record_objective_from_the_trained_weights(seed):
    # Column 1 of the record: the block loss plus lambda1 times the L1 norm of every
    # weight but the input part, plus lambda2 times the sum of the Euclidean norms of the
    # input columns (one per input channel), each addition stored in float32.
    torch.manual_seed(seed)
    data = torch.randn(6, 40, dtype=torch.float64)
    net = KelpNet(6, 2, 4, 4, 4, 4, [0.0, 0.5], "cpu")
    lam1, lam2 = 0.01, 0.3
    _, loss = train_KelpNet(net, data, CPU, 2, 20, 5, 0, 2, 1, lam1, lam2, 0.01, 1.0, 1, 1,
                            -1.0, 0)
    P = numpy_params(net)
    W = P["lin_xr2phi.weight"]
    l1 = np.abs(W[:, 6:]).sum() + sum(np.abs(v).sum() for k, v in P.items()
                                      if k != "lin_xr2phi.weight")
    channels = np.sqrt((W[:, :6] ** 2).sum(axis=0)).sum()
    expected = np.float32(np.float32(np.float32(lam1 * l1) + np.float32(lam2 * channels))
                          + loss[0, 0].numpy())
    assert loss[0, 1].item() == pytest.approx(float(expected), rel=1e-6)
    groups = np.sqrt((W[:, :6].reshape(4, 3, 2) ** 2).sum(axis=(0, 2))).sum()
    assert abs(lam2 * (channels - groups)) > 1e-3  # the two readings differ here


def test_stopping_rule_and_untouched_rows():
    net = net_of()
    data = torch.randn(4, 40, dtype=torch.float64)
    _, loss = train_KelpNet(net, data, CPU, 2, 20, 4, 0, 2, 30, 0.0, 0.0, 1e-3, 0.9, 2, 1,
                            1e9, 0)
    assert loss[:10].all() and not loss[10:].any()
    net = net_of()
    before = numpy_params(net)
    _, loss = train_KelpNet(net, data, CPU, 2, 20, 4, 0, 2, 0, 0.0, 0.0, 1e-3, 0.9, 2, 1,
                            1e9, 0)
    assert loss.shape == (0, 2)
    assert all(np.array_equal(v, before[k]) for k, v in numpy_params(net).items())


def test_host_float32_data_is_placed_and_widened():
    net = net_of()
    data = torch.randn(4, 40, dtype=torch.float32)
    _, loss = train_KelpNet(net, data, CPU, 2, 20, 4, 0, 2, 3, 0.0, 0.0, 1e-3, 0.9, 2, 1,
                            -1.0, 0)
    assert torch.isfinite(loss).all()


# (numBatches, batchSize, blk_size, predictedIdx, num_features, lambda1, lr, lr_update_gap, T)
BAD = [
    pytest.param(2, 20, 1, 0, 2, 0.0, 1e-3, 1, 40, id="block of one point"),
    pytest.param(0, 20, 4, 0, 2, 0.0, 1e-3, 1, 3, id="no batch and data shorter than a block"),
    pytest.param(0, 20, 4, 0, 2, 0.0, 1e-3, 1, 18, id="no batch, staggered block past the data"),
    pytest.param(2, 0, 4, 0, 2, 0.0, 1e-3, 1, 40, id="empty batch"),
    pytest.param(2, 3, 4, 0, 2, 0.0, 1e-3, 1, 40, id="batch shorter than block"),
    pytest.param(3, 20, 4, 0, 2, 0.0, 1e-3, 1, 40, id="batches past the data"),
    pytest.param(2, 20, 4, 2, 2, 0.0, 1e-3, 1, 40, id="node out of range"),
    pytest.param(2, 20, 4, 0, 3, 0.0, 1e-3, 1, 40, id="features not dividing channels"),
    pytest.param(2, 20, 4, 0, 2, -0.1, 1e-3, 1, 40, id="negative lambda1"),
    pytest.param(2, 20, 4, 0, 2, 0.0, 0.0, 1, 40, id="zero learning rate"),
    pytest.param(2, 20, 4, 0, 2, 0.0, 1e-3, 0, 40, id="zero schedule gap"),
]


@pytest.mark.parametrize("nbat,bs,blk,idx,nf,l1,lr,gap,T", BAD)
def test_bad_arguments_are_refused_before_any_change(nbat, bs, blk, idx, nf, l1, lr, gap, T):
    net = net_of()
    before = numpy_params(net)
    with pytest.raises(ValueError):
        train_KelpNet(net, torch.randn(4, T, dtype=torch.float64), CPU, nbat, bs, blk, idx, nf,
                      5, l1, 0.0, lr, 0.9, gap, 1, -1.0, 0)
    assert all(np.array_equal(v, before[k]) for k, v in numpy_params(net).items())


def test_data_shorter_than_one_batch_trains_every_epoch_on_batch_one(capsys):
    # 49 points with batches of 50: no complete batch, so every epoch wraps
    # to batch 1 (and prints); the blocks are those of one batch over 50 points.
    data = torch.randn(4, 50, dtype=torch.float64)
    short, loss = train_KelpNet(net_of(seed=5), data[:, :49], CPU, 0, 50, 20, 0, 2, 4, 0.0,
                                0.0, 1e-2, 1.0, 1, 0, -1.0, 1)
    printed = capsys.readouterr().out.splitlines()
    one, reference = train_KelpNet(net_of(seed=5), data, CPU, 1, 50, 20, 0, 2, 4, 0.0, 0.0,
                                   1e-2, 1.0, 1, 0, -1.0, 0)
    np.testing.assert_array_equal(loss.numpy(), reference.numpy())
    for k, value in short.state_dict().items():
        np.testing.assert_array_equal(value.numpy(), one.state_dict()[k].numpy(), err_msg=k)
    assert [line.split(" \t ")[1] for line in printed[::2]] == [f"epoch = {e}" for e in range(4)]
    # A staggered block may start anywhere in the batch; 49 points still hold it.
    torch.manual_seed(0)
    _, staggered = train_KelpNet(net_of(), data[:, :49], CPU, 0, 50, 20, 0, 2, 30, 0.0, 0.0,
                                 1e-2, 1.0, 1, 1, -1.0, 0)
    assert torch.isfinite(staggered).all() and (staggered[:, 0] > 0).all()


def test_diverging_training_is_reported():
    net = net_of()
    data = torch.randn(4, 40, dtype=torch.float64)
    data[1, 3] = float("nan")
    with pytest.raises(FloatingPointError, match="diverged at epoch 0"):
        train_KelpNet(net, data, CPU, 1, 40, 40, 0, 2, 5, 0.0, 0.0, 1e-3, 0.9, 2, 0, -1.0, 0)
