# Writes the input folders of the end-to-end cases of the fit (fit_*): a small bilinear problem
# with planted factors and two gross outliers, and one script per case. Expected outputs are then
# written by running the cases with TULM_E2E_UPDATE=1 and reviewed before they are committed.
import os, math
E2E=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e')
# Planted factors of a 10 x 6 rank-2 non-negative problem, deterministic noise, two gross outliers.
A=[[1.0+0.3*i, 2.0-0.15*i] for i in range(10)]
B=[[0.5+0.2*j, 1.5-0.2*j] for j in range(6)]
def data(outliers=True):
    rows=[]
    for i in range(10):
        r=[]
        for j in range(6):
            x=sum(A[i][k]*B[j][k] for k in range(2))
            x+=0.04*(((i*7+j*3)%9)-4)/4.0
            if outliers and (i,j)==(2,1): x+=3.0
            if outliers and (i,j)==(6,4): x-=2.5
            r.append('%.4f'%x)
        rows.append(' '.join(r))
    return '\n'.join(rows)+'\n'

def script(title, settings='', preproc='', callback='', postproc='', equations_extra='', defines_extra='', extra_terms='', errmod='-14'):
    return f"""##TULM {title}
section> defines;
defarr maindata, DX[10,6];
defarr freefact, AA[10,2];
defarr freefact, BB[6,2];
advance = 1;
{defines_extra}{settings}section!;
section> equations;
openfile 10, 'data.txt', R, 'old', 200;
read 10, ' ', DX[0,0];
closefile 10;
for> ii = 1:1:10; for> jj = 1:1:6;
  equ> DX[ii,jj], C1 = 0.05, C3 = 0.05, errmod = {errmod};
    for> kk = 1:1:2; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;
{extra_terms}  equ!;
for!; for!;
{equations_extra}section!;
section> preproc;
AA.fkey[0,0] = lolimit; BB.fkey[0,0] = lolimit;
for> ii = 1:1:10; for> kk = 1:1:2; AA[ii,kk] = 0.6 + 0.05 * ii + 0.1 * kk; for!; for!;
for> jj = 1:1:6; for> kk = 1:1:2; BB[jj,kk] = 0.9 - 0.05 * jj + 0.1 * kk; for!; for!;
{preproc}section!;
section> postproc;
openfile 11, 'factors.txt', W, 'unknown', 200;
write 11, '(2F10.5)', AA[0,0];
write 11, '(2F10.5)', BB[0,0];
closefile 11;
{postproc}section!;
section> callback;
{callback}section!;
"""

def case(name, text, files=None, stdin=None, outliers=True, with_data=True):
    d=os.path.join(E2E,name)
    os.makedirs(os.path.join(d,'input'),exist_ok=True)
    os.makedirs(os.path.join(d,'expected'),exist_ok=True)
    open(os.path.join(d,'args'),'w').write('job\n')
    open(os.path.join(d,'input','job.ini'),'w').write(text)
    if with_data: open(os.path.join(d,'input','data.txt'),'w').write(data(outliers))
    if stdin is not None: open(os.path.join(d,'stdin'),'w').write(stdin)
    for k,v in (files or {}).items(): open(os.path.join(d,'input',k),'w').write(v)

case('fit_bilinear_robust', script('robust fit of a bilinear model with two gross outliers'))
case('fit_bilinear_nonrobust', script('the same fit without robust down-weighting', settings='robust = 0;\n'))
case('fit_monitor_zero_budgets', script('every iteration printed (monitor 0) and small iteration budgets',
  settings='monitor = 0;\nconvtests 0.1, 10, 3, 0, 0, 0, 0.01, 30, 5, 0, 0, 0, 0.001, 50, 7, 0, 0, 0;\n'))
case('fit_budget_two_levels', script('a budget that ends two levels at once; the short iteration line every second iteration',
  settings='monitor = 2;\nconvtests 0.1, 10, 6, 0, 0, 0, 0.01, 30, 6, 0, 0, 0, 0.001, 50, 6, 0, 0, 0;\n'))
case('fit_callback_endingnow', script('a callback that keeps a converged task going, and one that ends a task at once',
  settings='monitor = 30;\nnumtasks = 2;\nkp = 0;\n',
  callback="""##a = 'callback: task', taskcount, '(I2)', ' iteration', itercount, '(I4)', ' level', iterlevel, '(I2)';
##a = ##a, ' new level', newlevel, '(I2)', ' endingnow', endingnow, '(I2)';
write 24, '(A)', ##a;
if> (taskcount == 1 & endingnow == 4 & kp == 0); endingnow = 0; kp = 1; if!;
if> (taskcount == 2); endingnow = 3; if!;
"""))
case('fit_finish', script('the callback ends the task with "finish"',
  callback="if> (itercount >= 12); finish 'twelve iterations are enough'; if!;\n"))
case('fit_break_file', script('creating the break file during the first of three tasks; the answer 0 makes it the last',
  settings='numtasks = 3;\n',
  callback="if> (itercount == 3); openfile 12, 'tulmbreak', W, 'unknown', 80; write 12, '(A)', 'stop'; closefile 12; if!;\n"),
  stdin='0\n')
case('fit_goodstart_diagnostics', script('good start values declared, every iteration with its step diagnostics',
  settings='goodstart = 10;\nmonitor = -4;\nconvtests 0.1, 10, 12, 0, 0, 0, 0.01, 30, 14, 0, 0, 0, 0.001, 50, 16, 0, 0, 0;\n'))
case('fit_precmode_matrix', script('the packed-matrix preconditioner coupling the two components of each row',
  settings='precmode = 2;\nmonitor = 5;\n', preproc='AA.fprecc[0,1] = 2; BB.fprecc[0,1] = 2;\n'))
case('fit_testing_limitedq', script('the testing variant of the direction update and a limited Q over the first rows',
  settings='testing = 1;\nmonitor = 1;\nlastQlimit = 12;\nlowQlimit = 5;\nhighQlimit = 8;\nconvtests 0.1, 10, 20, 0, 0, 0, 0.01, 30, 30, 0, 0, 0, 0.001, 50, 40, 0, 0, 0;\n'))
case('fit_aux_equation', script('an auxiliary equation asks for AA[1,1] = 1.5',
  defines_extra='defarr auxdata, AX[1];\n',
  equations_extra="equ> AX[1], Data = 1.5, C1 = 0.01, errmod = -12; term> pos; @ AA[1,1]; term!; equ!;\n"))
case('fit_error_conflicting_limits', script('a lower limit above the upper limit',
  preproc='AA.fkey[2,1] = lohilimits; AA.flow[2,1] = 2; AA.fhigh[2,1] = 1;\n'))
case('fit_error_bad_key', script('an element key that is not one of 1, 0, -1, -5, -6',
  preproc='BB.fkey[3,2] = 3;\n'))
case('fit_self_cancel', script('terms that cancel each other: the self-cancellation limit ends the task',
  defines_extra='defarr freefact, CC[10,1];\ndefarr freefact, DD[6,1];\ndegenlimit = 0.2;\n',
  extra_terms="    term> neg; @ CC[ii,1]; @ DD[jj,1]; term!;\n",
  equations_extra="", preproc='CC[0,1] = 2; DD[0,1] = 2;\n'))
case('fit_error_no_free_elements', """##TULM a model without free factor elements has nothing to fit
section> defines;
defarr maindata, DX[2];
defarr constfact, CC[2];
section!;
section> equations;
CC[1] = 1; CC[2] = 2;
for> ii = 1:1:2; equ> DX[ii], Data = 3, C1 = 0.1, errmod = -12; term> pos; @ CC[ii]; term!; equ!; for!;
section!;
section> preproc;
section!;
section> postproc;
section!;
section> callback;
section!;
""", with_data=False)
case('fit_copy_requests', script('each step pushes row 1 of A and its damping factors into history arrays',
  defines_extra='defarr freefact, HH[3,2];\ndefarr freefact, HS[2,2];\n',
  preproc='Bcopying{};\nBcopying{HH[0,0], AA[1,0]};\nBcopying{HS[0,0], AA.fslow[1,0]};\n',
  postproc="""openfile 12, 'history.txt', W, 'unknown', 200;
write 12, '(2F12.6)', AA[1,0];
write 12, '(2F12.6)', HH[0,0];
write 12, '(2E14.6)', HS[0,0];
closefile 12;
"""))
case('fit_rotation_step', script('the rotation step of the two factor blocks, without robust down-weighting',
  settings='robust = 0;\nmonitor = -1;\n', equations_extra='Rotprecond{AA, BB};\n', errmod='-12'))
case('blocks_error_bcopying_column', """##TULM a copy request of a column: its elements are not consecutive
section> defines;
defarr freefact, AA[3,2];
defarr freefact, HH[3,2];
section!;
section> equations;
Bcopying{HH[0,1], AA[0,2]};
section!;
section> preproc;
section!;
section> postproc;
section!;
section> callback;
section!;
""", with_data=False)
case('fit_keys_and_limits', script('an element locked, one masked, and the second column of A between limits: the upper one holds',
  settings='monitor = 5;\n',
  preproc='AA.fkey[0,2] = lohilimits; AA.flow[0,2] = 0.1; AA.fhigh[0,2] = 1.2;\n'
          'AA.fkey[1,1] = locked; BB.fkey[6,2] = masked;\n'))
case('fit_rotation_listing', script('the diagnostic listing of the rotation step (Sysparam 7 = 14) in a short fit',
  settings='robust = 0;\nmonitor = -1;\nxx = Sysparam{7, 14};\nconvtests 0.1, 10, 20, 0, 0, 0, 0.01, 30, 21, 0, 0, 0, 0.001, 50, 22, 0, 0, 0;\n',
  equations_extra='Rotprecond{AA, BB};\n', errmod='-12'))
