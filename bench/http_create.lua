-- wrk script: every request creates one customer.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"customerName":"压测客户","intendedProduct":"打印机","version":"3.10",' ..
           '"description":"卡纸","solution":"更换搓纸轮","type":"硬件","module":"进纸器",' ..
           '"statusProgress":"跟进中","reporter":"张伟"}'
