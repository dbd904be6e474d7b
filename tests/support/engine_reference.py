"""A slow, literal Python model of the back-test engine and its recorder.

Used only by the tests, as the obvious reference the native engine must match
bit for bit on small inputs.
"""
import math

import numpy as np


class ReferenceRecorder:
    def __init__(self):
        self.trades, self.trade_positions, self.pelvar = [], [], []
        self.date = 0

    def start(self, price, pos2price, n, window, step):
        self.price = price
        self.pos2price = dict(pos2price)
        self.window, self.step = window, step
        self.trades, self.trade_positions, self.pelvar = [], [], []
        self.entry = np.zeros(n, dtype=int)
        self.position = np.zeros(n)

    def record_entry(self, sid, value):
        if sid < len(self.entry):
            self.entry[sid] = self.date
            self.position[sid] = value

    def record_exit(self, sid):
        self.trades.append([sid, int(self.entry[sid]), self.date])
        self.trade_positions.append(float(self.position[sid]))
        try:
            profile = self.profile(sid, int(self.entry[sid]), self.date)
        except ZeroDivisionError:
            # A failed profile keeps its place with NaN values.
            profile = np.full(4 * ((self.window - 1) // self.step) + 9, np.nan)
        self.pelvar.append(profile)

    def profile(self, sid, entry, exit_):
        col = self.pos2price.setdefault(sid, 0)
        price = self.price
        e = float(price[entry][col])
        end = exit_
        if entry + self.window > end:
            end = entry + self.window
        if end >= price.shape[0]:
            end = price.shape[0] - 1
        b = end - entry + 1
        high, low, lowoff = [e], [e], [0]
        for k in range(1, b):
            x = float(price[entry + k][col])
            high.append(x if x > high[-1] else high[-1])
            if x < low[-1]:
                low.append(x)
                lowoff.append(k)
            else:
                low.append(low[-1])
                lowoff.append(lowoff[-1])
        s = (self.window - 1) // self.step
        out = np.full(4 * s + 9, -1.0)

        def block(at, i):
            v0 = low[i] / e - 1
            v1 = high[i] / e - 1
            v2 = high[lowoff[i]] / e - 1
            out[at:at + 4] = [v0, v1, v2, (1 + v0) / (1 + v1) - 1]

        for j, i in enumerate(range(0, min(self.window, b), self.step)):
            block(4 * j, i)
        block(4 * s + 4, min(exit_ - entry, b - 1))
        out[4 * s + 8] = float(price[exit_][col]) / e - 1
        return out


def set_position(p, sid, position, cash, fee, tax, rec, check_null=True, set_null=False):
    exist = (sid in p) if check_null else True
    if position == 0 and sid in p and p[sid] > 0:
        rec.record_exit(sid)
    elif position != 0 and (sid not in p or p[sid] == 0):
        rec.record_entry(sid, position)
    if position == 0:
        if exist:
            cash = ((1 - fee) - tax) * p.setdefault(sid, 0.0) + cash
            if set_null:
                del p[sid]
            else:
                p[sid] = 0.0
        return cash
    if not exist:
        p[sid] = 0.0
    p.setdefault(sid, 0.0)
    amount = position - p[sid]
    if amount > 0:
        cash = cash - amount
        p[sid] = (1 - fee) * amount + p[sid]
    else:
        # A zero-amount trade keeps the holding (no value leaves the portfolio).
        amount = -amount
        cash = ((1 - fee) - tax) * amount + cash
        p[sid] = p[sid] - amount
    return cash


def rebalance(p, newp, cash, fee, tax, limit, rec):
    balance = cash
    for sid in sorted(p):
        balance += p[sid]
    ratio = balance / (float(np.sum(newp)) + 1e-7)
    for sid, v in enumerate(newp):
        v2 = float(v) * ratio
        if v2 > limit * balance:
            v2 = limit * balance
        cash = set_position(p, sid, v2, cash, fee, tax, rec, True, True)
    return cash


def map_columns(price_columns, pos_columns):
    lookup = {}
    for i, n in enumerate(price_columns):
        lookup[n.encode("UTF-8")] = i
    return {i: lookup[n.encode("UTF-8")] for i, n in enumerate(pos_columns)
            if n.encode("UTF-8") in lookup}


def backtest(price_values, price_index, price_columns, pos_values, pos_index, pos_columns,
             resample, fee_ratio=0.001415, tax_ratio=0.0, stop_loss=-math.inf,
             take_profit=math.inf, touched_exit=False, position_limit=1.0,
             pelvar_window=30, pelvar_window_step=5):
    """Returns (creturn, recorder)."""
    rec = ReferenceRecorder()
    cash = 1.0
    pos2price = map_columns(price_columns, pos_columns)
    n = len(price_index)
    creturn = np.empty(n)
    cr = np.ones(len(pos_values[0]))
    sl_ratio = 1 - abs(stop_loss)
    tp_ratio = abs(take_profit) + 1
    date_rebalance = np.zeros(n, dtype=np.int64)
    ptr = 0
    for d in resample:
        while ptr + 1 < n and price_index[ptr + 1] <= d:
            ptr += 1
        date_rebalance[ptr] = 1
    rec.start(price_values, pos2price, len(pos_columns), pelvar_window, pelvar_window_step)

    pos = {}
    pos_id, current = 0, -1
    should_rebalance = exit_today = False
    exit_stocks = []
    for i in range(n):
        if price_index[i] < pos_index[0]:
            creturn[i] = 1.0
            continue
        rec.date = i
        exit_tomorrow = False
        for sid in sorted(pos):
            sp = pos2price.get(sid, 0)
            with np.errstate(divide="ignore", invalid="ignore"):
                r = float(np.float64(price_values[i][sp]) / np.float64(price_values[i - 1][sp]))
            if math.isnan(r):
                r = 1.0
            pos[sid] *= r
            cr[sid] *= r
            sl, tp = cr[sid] < sl_ratio, cr[sid] > tp_ratio
            if touched_exit and (sl or tp):
                pos[sid] = float(pos[sid]) / float(cr[sid]) * (sl_ratio if sl else tp_ratio)
                cash = set_position(pos, sid, 0, cash, fee_ratio, tax_ratio, rec, False, False)
            elif sl or tp:
                exit_tomorrow = True
                exit_stocks.append(sid)
        if exit_today:
            for sid in exit_stocks:
                if sid in pos and pos[sid] != 0:
                    cash = set_position(pos, sid, 0, cash, fee_ratio, tax_ratio, rec, False, True)
            exit_stocks = []
        if should_rebalance:
            cash = rebalance(pos, pos_values[pos_id], cash, fee_ratio, tax_ratio, position_limit, rec)
            current = pos_id
            cr[:] = 1.0
        balance = cash
        for sid in sorted(pos):
            balance += pos[sid]
        creturn[i] = balance
        next_bar = price_index[i + 1] if i < n - 1 else price_index[n - 1]
        while pos_id < len(pos_index) - 1 and pos_index[pos_id + 1] < next_bar:
            pos_id += 1
        if pos_id == current or date_rebalance[i] == 0:
            should_rebalance = False
        elif current == -1:
            should_rebalance = True
        else:
            should_rebalance = bool(np.abs(pos_values[pos_id] - pos_values[current]).sum() > 0)
        exit_today = exit_tomorrow
    return creturn, rec
