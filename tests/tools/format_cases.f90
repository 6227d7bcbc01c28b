! Prints the table of formatted-output and formatted-input cases that
! tests/unit/format/format_test.cpp checks the format engine against. gfortran is the reference for
! what a format text produces; regenerate the table with "make format-cases" (never edit it).
!
! Table lines (fields separated by one TAB):
!   W  advance(Y/N)  format  item...   one write statement of an output case
!   I  length  format  item...         one write into a text variable of the given length
!   R  [record]                        one record of the expected output
!   E  ok|error                        end of a case: whether every statement succeeded
!   D  [record]                        one record of the input of a reading case
!   Q  advance(Y/N)  format  target... one read statement (targets with their values before it)
!   V  status  value...                what a read statement gave: ok, error, eof or eor, and
!                                      then the targets' values after it
! Items are i:<integer>, r4:<real>, r8:<real>, t:[<text>], l:T|F; a reading target with its
! current value likewise (a text target's length is the length of its text).
!
! Run with the argument "random N SEED" it prints N random output cases instead (for comparing
! the engine with gfortran beyond the committed table).
module format_cases_lib
  use, intrinsic :: ieee_arithmetic
  use, intrinsic :: iso_fortran_env, only: compiler_version
  implicit none
  character, parameter :: tab = char(9)
  character(len=*), parameter :: scratch = 'format_cases.tmp'
  integer, parameter :: u = 20
  character(len=:), allocatable :: items
  logical :: failed
  real(8), parameter :: pinf8 = huge(1d0) * 2, zero8 = 0
  integer, parameter :: maxrec = 20000
contains

  function r8s(x) result(s)
    real(8), intent(in) :: x
    character(len=:), allocatable :: s
    character(len=40) :: b
    if (ieee_is_nan(x)) then
      b = 'NaN'
    else if (.not. ieee_is_finite(x)) then
      if (x > 0) then
        b = 'Infinity'
      else
        b = '-Infinity'
      end if
    else
      write(b, '(ES25.17E3)') x
    end if
    s = trim(adjustl(b))
  end function

  function r4s(x) result(s)
    real(4), intent(in) :: x
    character(len=:), allocatable :: s
    character(len=40) :: b
    if (ieee_is_nan(x)) then
      b = 'NaN'
    else if (.not. ieee_is_finite(x)) then
      if (x > 0) then
        b = 'Infinity'
      else
        b = '-Infinity'
      end if
    else
      write(b, '(ES16.8E2)') x
    end if
    s = trim(adjustl(b))
  end function

  function i8s(n) result(s)
    integer(8), intent(in) :: n
    character(len=:), allocatable :: s
    character(len=30) :: b
    write(b, '(I0)') n
    s = trim(b)
  end function

  subroutine it_r8(x)
    real(8), intent(in) :: x
    items = items // tab // 'r8:' // r8s(x)
  end subroutine
  subroutine it_r4(x)
    real(4), intent(in) :: x
    items = items // tab // 'r4:' // r4s(x)
  end subroutine
  subroutine it_i(n)
    integer, intent(in) :: n
    items = items // tab // 'i:' // i8s(int(n, 8))
  end subroutine
  subroutine it_i8(n)
    integer(8), intent(in) :: n
    items = items // tab // 'i:' // i8s(n)
  end subroutine
  subroutine it_t(s)
    character(len=*), intent(in) :: s
    items = items // tab // 't:[' // s // ']'
  end subroutine
  subroutine it_l(b)
    logical, intent(in) :: b
    if (b) then
      items = items // tab // 'l:T'
    else
      items = items // tab // 'l:F'
    end if
  end subroutine

  ! Starts an output case on the scratch file.
  subroutine begin()
    open(u, file=scratch, status='replace', action='write', form='formatted')
    failed = .false.
    items = ''
  end subroutine

  ! Records one write statement of the case, with the items collected since the last one.
  subroutine stmt(adv, fmt, ios)
    character(len=*), intent(in) :: adv, fmt
    integer, intent(in) :: ios
    write(*, '(A)') 'W' // tab // adv // tab // fmt // items
    items = ''
    if (ios /= 0) failed = .true.
  end subroutine

  ! Ends an output case: the records the statements produced, and the outcome.
  subroutine finish()
    character(len=maxrec) :: line
    integer :: ios, n
    close(u)
    if (failed) then
      write(*, '(A)') 'E' // tab // 'error'
      return
    end if
    open(u, file=scratch, status='old', action='read', form='formatted')
    do
      line = ''
      n = 0
      read(u, '(A)', advance='no', size=n, iostat=ios) line
      if (is_iostat_end(ios)) exit
      if (ios == 0) stop 'record too long for the table'
      write(*, '(A)') 'R' // tab // '[' // line(1:n) // ']'
    end do
    close(u)
    write(*, '(A)') 'E' // tab // 'ok'
  end subroutine

  ! Single-statement cases with one item (format "*" is list-directed).
  subroutine w_r8(fmt, x)
    character(len=*), intent(in) :: fmt
    real(8), intent(in) :: x
    integer :: ios
    call begin()
    call it_r8(x)
    if (fmt == '*') then
      write(u, *, iostat=ios) x
    else
      write(u, fmt, iostat=ios) x
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_r4(fmt, x)
    character(len=*), intent(in) :: fmt
    real(4), intent(in) :: x
    integer :: ios
    call begin()
    call it_r4(x)
    if (fmt == '*') then
      write(u, *, iostat=ios) x
    else
      write(u, fmt, iostat=ios) x
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_i(fmt, n)
    character(len=*), intent(in) :: fmt
    integer, intent(in) :: n
    integer :: ios
    call begin()
    call it_i(n)
    if (fmt == '*') then
      write(u, *, iostat=ios) n
    else
      write(u, fmt, iostat=ios) n
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_i8(fmt, n)
    character(len=*), intent(in) :: fmt
    integer(8), intent(in) :: n
    integer :: ios
    call begin()
    call it_i8(n)
    if (fmt == '*') then
      write(u, *, iostat=ios) n
    else
      write(u, fmt, iostat=ios) n
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_t(fmt, s)
    character(len=*), intent(in) :: fmt, s
    integer :: ios
    call begin()
    call it_t(s)
    if (fmt == '*') then
      write(u, *, iostat=ios) s
    else
      write(u, fmt, iostat=ios) s
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_l(fmt, b)
    character(len=*), intent(in) :: fmt
    logical, intent(in) :: b
    integer :: ios
    call begin()
    call it_l(b)
    if (fmt == '*') then
      write(u, *, iostat=ios) b
    else
      write(u, fmt, iostat=ios) b
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  ! A write without items.
  subroutine w_none(fmt)
    character(len=*), intent(in) :: fmt
    integer :: ios
    call begin()
    if (fmt == '*') then
      write(u, *, iostat=ios)
    else
      write(u, fmt, iostat=ios)
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  ! One statement with several items of one kind.
  subroutine w_r8v(fmt, x)
    character(len=*), intent(in) :: fmt
    real(8), intent(in) :: x(:)
    integer :: ios, k
    call begin()
    do k = 1, size(x)
      call it_r8(x(k))
    end do
    if (fmt == '*') then
      write(u, *, iostat=ios) x
    else
      write(u, fmt, iostat=ios) x
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_r4v(fmt, x)
    character(len=*), intent(in) :: fmt
    real(4), intent(in) :: x(:)
    integer :: ios, k
    call begin()
    do k = 1, size(x)
      call it_r4(x(k))
    end do
    if (fmt == '*') then
      write(u, *, iostat=ios) x
    else
      write(u, fmt, iostat=ios) x
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_iv(fmt, n)
    character(len=*), intent(in) :: fmt
    integer, intent(in) :: n(:)
    integer :: ios, k
    call begin()
    do k = 1, size(n)
      call it_i(n(k))
    end do
    if (fmt == '*') then
      write(u, *, iostat=ios) n
    else
      write(u, fmt, iostat=ios) n
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  subroutine w_tv(fmt, s)
    character(len=*), intent(in) :: fmt
    character(len=*), intent(in) :: s(:)
    integer :: ios, k
    call begin()
    do k = 1, size(s)
      call it_t(s(k))
    end do
    if (fmt == '*') then
      write(u, *, iostat=ios) s
    else
      write(u, fmt, iostat=ios) s
    end if
    call stmt('Y', fmt, ios)
    call finish()
  end subroutine

  ! Writes into a text variable of length n.
  subroutine int_r8(n, fmt, x)
    integer, intent(in) :: n
    character(len=*), intent(in) :: fmt
    real(8), intent(in) :: x
    character(len=:), allocatable :: buf
    integer :: ios
    allocate(character(len=n) :: buf)
    items = ''
    call it_r8(x)
    write(*, '(A)') 'I' // tab // i8s(int(n, 8)) // tab // fmt // items
    if (fmt == '*') then
      write(buf, *, iostat=ios) x
    else
      write(buf, fmt, iostat=ios) x
    end if
    call int_end(buf, ios)
  end subroutine

  subroutine int_i(n, fmt, v)
    integer, intent(in) :: n, v
    character(len=*), intent(in) :: fmt
    character(len=:), allocatable :: buf
    integer :: ios
    allocate(character(len=n) :: buf)
    items = ''
    call it_i(v)
    write(*, '(A)') 'I' // tab // i8s(int(n, 8)) // tab // fmt // items
    if (fmt == '*') then
      write(buf, *, iostat=ios) v
    else
      write(buf, fmt, iostat=ios) v
    end if
    call int_end(buf, ios)
  end subroutine

  subroutine int_t(n, fmt, s)
    integer, intent(in) :: n
    character(len=*), intent(in) :: fmt, s
    character(len=:), allocatable :: buf
    integer :: ios
    allocate(character(len=n) :: buf)
    items = ''
    call it_t(s)
    write(*, '(A)') 'I' // tab // i8s(int(n, 8)) // tab // fmt // items
    if (fmt == '*') then
      write(buf, *, iostat=ios) s
    else
      write(buf, fmt, iostat=ios) s
    end if
    call int_end(buf, ios)
  end subroutine

  subroutine int_end(buf, ios)
    character(len=*), intent(in) :: buf
    integer, intent(in) :: ios
    if (ios == 0) then
      write(*, '(A)') 'R' // tab // '[' // buf // ']'
      write(*, '(A)') 'E' // tab // 'ok'
    else
      write(*, '(A)') 'E' // tab // 'error'
    end if
  end subroutine

  ! The boundaries of G editing with d digits: 10**k * (1 - 0.5 * 10**(-d)), with neighbours.
  subroutine g_bounds8(fmt, d)
    character(len=*), intent(in) :: fmt
    integer, intent(in) :: d
    integer :: k
    real(8) :: b
    do k = -1, d
      b = 10d0**k * (1d0 - 0.5d0 * 10d0**(-d))
      call w_r8(fmt, b)
      call w_r8(fmt, nearest(b, -1d0))
      call w_r8(fmt, nearest(b, 1d0))
      call w_r8(fmt, 10d0**k)
    end do
  end subroutine

  subroutine g_bounds4(fmt, d)
    character(len=*), intent(in) :: fmt
    integer, intent(in) :: d
    integer :: k
    real(4) :: b
    do k = -1, d
      b = 10.0**k * (1.0 - 0.5 * 10.0**(-d))
      call w_r4(fmt, b)
      call w_r4(fmt, nearest(b, -1.0))
      call w_r4(fmt, nearest(b, 1.0))
      call w_r4(fmt, 10.0**k)
    end do
  end subroutine

  ! ---- Reading cases ----

  function status_word(ios) result(w)
    integer, intent(in) :: ios
    character(len=5) :: w
    if (ios == 0) then
      w = 'ok'
    else if (is_iostat_end(ios)) then
      w = 'eof'
    else if (is_iostat_eor(ios)) then
      w = 'eor'
    else
      w = 'error'
    end if
  end function

  ! Starts an input case: its records, separated by '~' (blanks at their ends count).
  subroutine rbegin(recs)
    character(len=*), intent(in) :: recs
    integer :: a, b
    open(u, file=scratch, status='replace', action='write', form='formatted')
    a = 1
    do
      b = index(recs(a:), '~')
      if (b == 0) then
        b = len(recs) + 1
      else
        b = a + b - 1
      end if
      write(u, '(A)') recs(a:b - 1)
      write(*, '(A)') 'D' // tab // '[' // recs(a:b - 1) // ']'
      if (b > len(recs)) exit
      a = b + 1
    end do
    close(u)
    open(u, file=scratch, status='old', action='read', form='formatted')
  end subroutine

  subroutine rend()
    close(u)
    write(*, '(A)') 'Z'
  end subroutine

  subroutine q_line(adv, fmt)
    character(len=*), intent(in) :: adv, fmt
    write(*, '(A)') 'Q' // tab // adv // tab // fmt // items
    items = ''
  end subroutine

  subroutine v_line(ios)
    integer, intent(in) :: ios
    write(*, '(A)') 'V' // tab // trim(status_word(ios)) // items
    items = ''
  end subroutine

  subroutine rd_i(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    integer, intent(in) :: v0
    integer :: v, ios
    v = v0
    items = ''
    call it_i(v)
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    call it_i(v)
    call v_line(ios)
  end subroutine

  subroutine rd_r8(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    real(8), intent(in) :: v0
    real(8) :: v
    integer :: ios
    v = v0
    items = ''
    call it_r8(v)
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    call it_r8(v)
    call v_line(ios)
  end subroutine

  subroutine rd_r4(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    real(4), intent(in) :: v0
    real(4) :: v
    integer :: ios
    v = v0
    items = ''
    call it_r4(v)
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    call it_r4(v)
    call v_line(ios)
  end subroutine

  subroutine rd_l(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    logical, intent(in) :: v0
    logical :: v
    integer :: ios
    v = v0
    items = ''
    call it_l(v)
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    call it_l(v)
    call v_line(ios)
  end subroutine

  ! A text target of the length of v0.
  subroutine rd_t(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt, v0
    character(len=len(v0)) :: v
    integer :: ios
    v = v0
    items = ''
    call it_t(v)
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    call it_t(v)
    call v_line(ios)
  end subroutine

  subroutine rd_none(adv, fmt)
    character(len=*), intent(in) :: adv, fmt
    integer :: ios
    items = ''
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios)
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios)
    else
      read(u, fmt, iostat=ios)
    end if
    call v_line(ios)
  end subroutine

  subroutine rd_r8v(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    real(8), intent(in) :: v0(:)
    real(8) :: v(size(v0))
    integer :: ios, k
    v = v0
    items = ''
    do k = 1, size(v)
      call it_r8(v(k))
    end do
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    do k = 1, size(v)
      call it_r8(v(k))
    end do
    call v_line(ios)
  end subroutine

  subroutine rd_r4v(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    real(4), intent(in) :: v0(:)
    real(4) :: v(size(v0))
    integer :: ios, k
    v = v0
    items = ''
    do k = 1, size(v)
      call it_r4(v(k))
    end do
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    do k = 1, size(v)
      call it_r4(v(k))
    end do
    call v_line(ios)
  end subroutine

  subroutine rd_iv(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    integer, intent(in) :: v0(:)
    integer :: v(size(v0))
    integer :: ios, k
    v = v0
    items = ''
    do k = 1, size(v)
      call it_i(v(k))
    end do
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    do k = 1, size(v)
      call it_i(v(k))
    end do
    call v_line(ios)
  end subroutine

  subroutine rd_tv(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    character(len=*), intent(in) :: v0(:)
    character(len=len(v0)) :: v(size(v0))
    integer :: ios, k
    v = v0
    items = ''
    do k = 1, size(v)
      call it_t(v(k))
    end do
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    do k = 1, size(v)
      call it_t(v(k))
    end do
    call v_line(ios)
  end subroutine

  subroutine rd_lv(adv, fmt, v0)
    character(len=*), intent(in) :: adv, fmt
    logical, intent(in) :: v0(:)
    logical :: v(size(v0))
    integer :: ios, k
    v = v0
    items = ''
    do k = 1, size(v)
      call it_l(v(k))
    end do
    call q_line(adv, fmt)
    if (fmt == '*') then
      read(u, *, iostat=ios) v
    else if (adv == 'N') then
      read(u, fmt, advance='no', iostat=ios) v
    else
      read(u, fmt, iostat=ios) v
    end if
    do k = 1, size(v)
      call it_l(v(k))
    end do
    call v_line(ios)
  end subroutine

  ! One record and one read of one target: the common cases.
  subroutine one_i(fmt, rec)
    character(len=*), intent(in) :: fmt, rec
    call rbegin(rec)
    call rd_i('Y', fmt, -99)
    call rend()
  end subroutine

  subroutine one_r8(fmt, rec)
    character(len=*), intent(in) :: fmt, rec
    call rbegin(rec)
    call rd_r8('Y', fmt, -99d0)
    call rend()
  end subroutine

  subroutine one_r4(fmt, rec)
    character(len=*), intent(in) :: fmt, rec
    call rbegin(rec)
    call rd_r4('Y', fmt, -99.0)
    call rend()
  end subroutine

  subroutine one_l(fmt, rec)
    character(len=*), intent(in) :: fmt, rec
    call rbegin(rec)
    call rd_l('Y', fmt, .false.)
    call rend()
    call rbegin(rec)
    call rd_l('Y', fmt, .true.)
    call rend()
  end subroutine

  subroutine one_t(fmt, rec, n)
    character(len=*), intent(in) :: fmt, rec
    integer, intent(in) :: n
    character(len=n) :: v0
    v0 = repeat('#', n)
    call rbegin(rec)
    call rd_t('Y', fmt, v0)
    call rend()
  end subroutine

  ! A list-directed read of four doubles, and of four singles, from the records.
  subroutine list4(recs)
    character(len=*), intent(in) :: recs
    call rbegin(recs)
    call rd_r8v('Y', '*', [-1d0, -1d0, -1d0, -1d0])
    call rend()
    call rbegin(recs)
    call rd_r4v('Y', '*', [-1.0, -1.0, -1.0, -1.0])
    call rend()
  end subroutine

end module format_cases_lib

program format_cases
  use format_cases_lib
  use, intrinsic :: iso_fortran_env, only: compiler_version
  implicit none
  character(len=32) :: arg
  integer :: nargs, count, seed

  nargs = command_argument_count()
  if (nargs >= 1) then
    call get_command_argument(1, arg)
    if (arg == 'random') then
      count = 1000
      seed = 1
      if (nargs >= 2) then
        call get_command_argument(2, arg)
        read(arg, *) count
      end if
      if (nargs >= 3) then
        call get_command_argument(3, arg)
        read(arg, *) seed
      end if
      call random_cases(count, seed)
      stop
    end if
  end if
  write(*, '(A)') '# The format engine''s reference cases, printed by tests/tools/format_cases.f90'
  write(*, '(A)') '# (compiled with ' // compiler_version() // ') through "make format-cases".'
  write(*, '(A)') '# Generated: do not edit by hand. The line types are explained in the program.'
  call output_cases()
  call input_cases()

contains

  subroutine output_cases()
    real(8), allocatable :: v8(:)
    real(4), allocatable :: v4(:)
    character(len=16), allocatable :: ff(:)
    integer :: i, j, ios
    real(8) :: nan8, denorm8
    real(4) :: nan4, pinf4

    nan8 = ieee_value(1d0, ieee_quiet_nan)
    nan4 = ieee_value(1.0, ieee_quiet_nan)
    pinf4 = ieee_value(1.0, ieee_positive_inf)
    denorm8 = tiny(1d0) / 2d0**40

    ! Integers with I and G.
    ff = [character(len=16) :: '(I5)', '(I1)', '(I0)', '(I5.3)', '(I5.0)', '(I0.0)', '(I3.3)', &
          '(SP,I5)', '(SP,I0)', '(G8.2)', '(G0)', '(I11)', '(I10)', '(2X,I3)', '(SS,I4)']
    do i = 1, size(ff)
      call w_i(trim(ff(i)), 0)
      call w_i(trim(ff(i)), 7)
      call w_i(trim(ff(i)), -7)
      call w_i(trim(ff(i)), 12345)
      call w_i(trim(ff(i)), -1234)
      call w_i(trim(ff(i)), 2147483647)
      call w_i(trim(ff(i)), -2147483647 - 1)
    end do
    call w_i8('(I20)', -9223372036854775807_8 - 1)
    call w_i8('(I0)', 9223372036854775807_8)

    ! Fixed form.
    v8 = [zero8, -zero8, 0.125d0, 0.375d0, 2.5d0, 0.5d0, 1.5d0, -0.5d0, -0.125d0, 0.05d0, &
          0.96d0, 9.995d0, 99.995d0, 123.456d0, -123.456d0, 1d10, 1d300, -1d300, 1d-300, &
          tiny(1d0), denorm8, huge(1d0), 0.1d0, 1d0 / 3d0, 2d0 / 3d0, 1d-5, 999.9999d0, &
          12345.678d0, -0.001d0, 7d0, -0.004d0, 0.045d0, 1d15 + 0.5d0, 2d0**60]
    ff = [character(len=16) :: '(F5.2)', '(F10.3)', '(F3.0)', '(F2.0)', '(F0.2)', '(F1.0)', &
          '(F4.1)', '(F8.0)', '(F12.6)', '(F25.17)', '(F6.2)', '(F3.1)', '(F2.1)', '(F0.0)', &
          '(1PF10.3)', '(-1PF10.3)', '(2PF8.1)', '(-3PF9.2)', '(SP,F7.2)', '(F40.20)']
    do i = 1, size(ff)
      do j = 1, size(v8)
        call w_r8(trim(ff(i)), v8(j))
      end do
    end do
    v4 = [0.0, -0.0, 0.125, 2.5, 0.1, 1.0 / 3.0, 123.456, 1e10, 1e-10, huge(1.0), tiny(1.0), &
          -0.96, 16777217.0, 3.4e38]
    ff = [character(len=16) :: '(F5.2)', '(F12.4)', '(F0.3)', '(F40.30)', '(F3.0)']
    do i = 1, size(ff)
      do j = 1, size(v4)
        call w_r4(trim(ff(i)), v4(j))
      end do
    end do

    ! Exponent forms.
    v8 = [zero8, -zero8, 1d0, -1d0, 0.125d0, 1.5d0, 0.1d0, 9.99995d0, 99999.5d0, 123456.789d0, &
          -0.000123456d0, 1d99, 1d100, 9.99995d99, 1d-99, 1d-100, 1d300, 1d-300, 5d-324, &
          denorm8, huge(1d0), 950d0, 999.96d0, 1d-5, 2.5d0, 0.00025d0, 1d3, 1d-3, 1d10 / 3d0]
    ff = [character(len=16) :: '(E12.4)', '(E10.3E3)', '(E8.2)', '(E9.3)', '(E12.4E1)', &
          '(E15.5E0)', '(E25.17)', '(1PE12.4)', '(-1PE12.4)', '(2PE12.4)', '(3PE12.2)', &
          '(-4PE12.4)', '(D12.4)', '(1PD14.5)', '(ES12.4)', '(ES10.3E3)', '(ES7.1)', &
          '(EN12.4)', '(EN10.1)', '(EN14.3E3)', '(E10.0)', '(ES9.0)', '(SP,E12.4)', &
          '(1PE0.3)', '(E0.3)', '(ES0.3)', '(EN0.2)', '(D0.3)', '(E0.3E3)', '(E0.30)']
    do i = 1, size(ff)
      do j = 1, size(v8)
        call w_r8(trim(ff(i)), v8(j))
      end do
    end do
    v4 = [0.0, -0.0, 1.0, 0.1, 1e10, 1e-10, huge(1.0), tiny(1.0), 950.0, 999.96, 1.0 / 3.0]
    ff = [character(len=16) :: '(E12.4)', '(ES15.7)', '(EN12.3)', '(1PE15.7)', '(E0.3)']
    do i = 1, size(ff)
      do j = 1, size(v4)
        call w_r4(trim(ff(i)), v4(j))
      end do
    end do

    ! General form: the switch between the F and E forms.
    v8 = [zero8, -zero8, 1d0, -1d0, 0.1d0, 0.09d0, 0.5d0, 1.5d0, 12345.678d0, 99999.4d0, &
          99999.5d0, 123456.7d0, 1d10, 1d-10, 1d100, 1d300, 1d-300, 5d-324, huge(1d0), &
          -0.000123d0, 2.5d0, 0.125d0, 1234567.5d0, 0.099999d0]
    ff = [character(len=16) :: '(G12.5)', '(G15.7)', '(G17.8)', '(G10.3)', '(G10.3E3)', &
          '(G12.5E1)', '(G8.2)', '(G6.2)', '(G4.1)', '(G3.1)', '(G10.0)', '(G25.17)', '(G0)', &
          '(G0.5)', '(G0.5E3)', '(1PG12.5)', '(2PG12.5)', '(-1PG12.5)', '(1PG0)', '(1PG0.4)', &
          '(SP,G12.5)', '(G12.5E0)']
    do i = 1, size(ff)
      do j = 1, size(v8)
        call w_r8(trim(ff(i)), v8(j))
      end do
    end do
    call g_bounds8('(G12.5)', 5)
    call g_bounds8('(G15.7)', 7)
    call g_bounds8('(G12.3)', 3)
    call g_bounds8('(G20.12)', 12)
    v4 = [0.0, -0.0, 1.0, 0.1, 0.09, 12345.678, 99999.5, 1e10, 1e-10, huge(1.0), tiny(1.0), &
          1.0 / 3.0, 1234567.5]
    ff = [character(len=16) :: '(G12.5)', '(G15.7)', '(G0)', '(G0.4)', '(G14.9)', '(1PG15.7)']
    do i = 1, size(ff)
      do j = 1, size(v4)
        call w_r4(trim(ff(i)), v4(j))
      end do
    end do
    call g_bounds4('(G12.5)', 5)
    call g_bounds4('(G15.7)', 7)
    call g_bounds4('(G12.3)', 3)
    call g_bounds4('(G16.9)', 9)

    ! Engineering form at the powers of ten, where the exponent estimate matters.
    do i = -20, 20
      call w_r4('(EN20.9)', 10.0**i)
      call w_r4('(EN20.6)', 10.0**i)
      call w_r8('(EN20.9)', real(10.0**i, 8))
      call w_r8('(EN20.9)', 10d0**i)
    end do

    ! Infinity and NaN.
    ff = [character(len=16) :: '(F8.2)', '(F3.0)', '(F4.0)', '(E12.4)', '(G12.5)', '(F2.0)', &
          '(SP,F9.2)', '(F0.1)', '(G0)', '(E0.3)', '(SP,F4.0)', '(SP,F8.0)']
    do i = 1, size(ff)
      call w_r8(trim(ff(i)), pinf8)
      call w_r8(trim(ff(i)), -pinf8)
      call w_r8(trim(ff(i)), nan8)
      call w_r4(trim(ff(i)), pinf4)
      call w_r4(trim(ff(i)), nan4)
    end do

    ! Texts and logicals.
    ff = [character(len=16) :: '(A)', '(A1)', '(A3)', '(A5)', '(A8)', '(G5.1)', '(G0)', '(G2.1)', &
          '(1X,A)', '(A,1X)', '(A,"|")']
    do i = 1, size(ff)
      call w_t(trim(ff(i)), 'abc')
      call w_t(trim(ff(i)), '')
      call w_t(trim(ff(i)), '  x  ')
    end do
    ff = [character(len=16) :: '(L1)', '(L3)', '(L0)', '(L)', '(G4.1)', '(G0)', '(2X,L2)']
    do i = 1, size(ff)
      call w_l(trim(ff(i)), .true.)
      call w_l(trim(ff(i)), .false.)
    end do

    ! Literals, positions, records, groups and reversion.
    call w_none('()')
    call w_none('(''abc'')')
    call w_none('("ab""c",''d''''e'')')
    call w_none('(5Hab cd,"|")')
    call w_none('(A,I5)')
    call w_none('(''x'',I5,''y'')')
    call w_none('(''a'',/,''b'')')
    call w_none('(3/)')
    call w_none('(///)')
    call w_none('(''a'',5X)')
    call w_none('(''a'',5X,''b'')')
    call w_none('(''a'',T10,''b'')')
    call w_none('(''abcdef'',T3,''X'')')
    call w_none('(''abcdef'',TL2,''X'')')
    call w_none('(''abcdef'',TL9,''X'')')
    call w_none('(''abc'',TR2,''X'')')
    call w_none('(T5,''abc'',T1,''de'')')
    call w_none('(''abc'',10X,TL5,''de'')')
    call w_none('(''abcdef'',TL3,2X,''XY'')')
    call w_none('(''ab'',T8,TL3,''X'')')
    call w_none('(''ab'',:,''cd'')')
    call w_none('(''a''  ''b'')')
    call w_none('( ''a'' , 2 X , ''b'' )')
    call w_none('(''a'') trailing text')
    call w_none('(''a'',,''b'')')
    call w_none('(,''a'')')
    call w_none('(''a''')
    call w_none('''a''')
    call w_none('(''a)')
    call w_none('(P,''a'')')
    call w_none('(0X,''a'')')
    call w_none('(T0,''a'')')
    call w_none('(I)')
    call w_none('(F5)')
    call w_none('(E10)')
    call w_none('(A0)')
    call w_none('(I3.4)')
    call w_none('(F10.3E2)')
    call w_none('(E10.3E)')
    call w_none('(2''ab'')')
    call w_none('(G5)')
    call w_none('(Q)')
    call w_none('(2F5.1.2)')
    call w_none('(3)')
    call w_none('*')

    call w_r8v('(F6.2)', [1d0, 2d0, 3d0])
    call w_r8v('(2F6.2)', [1d0, 2d0, 3d0])
    call w_r8v('(3F6.2)', [1d0, 2d0])
    call w_r8v('(F6.2,'' |'')', [1d0, 2d0, 3d0])
    call w_r8v('(''x='',F6.2,:,'' |'')', [1d0, 2d0, 3d0])
    call w_r8v('(''x='',2(F6.2,'',''))', [1d0, 2d0, 3d0, 4d0, 5d0])
    call w_r8v('(''a'',2(F5.1),''b'',(F4.1,''c''))', [1d0, 2d0, 3d0, 4d0, 5d0, 6d0])
    call w_r8v('(F5.1,2(''<'',F5.1,''>''),''e'')', [1d0, 2d0, 3d0, 4d0, 5d0, 6d0, 7d0])
    call w_r8v('(2(F5.1,2(F4.1)))', [1d0, 2d0, 3d0, 4d0, 5d0, 6d0, 7d0, 8d0])
    call w_r8v('(*(F5.1,:,'',''))', [1d0, 2d0, 3d0, 4d0])
    call w_r8v('(''s'',*(F5.1))', [1d0, 2d0, 3d0])
    call w_r8v('(F5.1/F5.1)', [1d0, 2d0, 3d0])
    call w_r8v('(F5.1,/)', [1d0, 2d0])
    call w_r8v('(/,F5.1)', [1d0, 2d0])
    call w_r8v('(F5.1,5X)', [1d0, 2d0])
    call w_r8v('(5X,F5.1)', [1d0, 2d0])
    call w_r8v('(F5.1,T1,F5.1)', [1d0, 2d0, 3d0])
    call w_r8v('(F5.1,TL2,F5.1)', [1d0, 2d0])
    call w_r8v('(1P,E10.2,F8.3,0P,F8.3)', [1.5d0, 2.5d0, 3.5d0])
    call w_r8v('(2P,F8.2,(F8.2))', [1.5d0, 2.5d0, 3.5d0])
    call w_r8v('(SP,F6.1,SS,F6.1,S,F6.1)', [1d0, 2d0, 3d0])
    call w_r8v('(BN,F6.1,BZ,F6.1)', [1d0, 2d0])
    call w_r8v('(1000G15.7)', [1d0, -2.5d-7, 3d10])
    call w_r8v('(1X,F7.2,1X)', [1d0, 2d0])
    call w_r8v('(2P)', [1d0])
    call w_r8v('()', [1d0])
    call w_r8v('(''x'')', [1d0])
    call w_r8v('(''x'',(''y''))', [1d0])
    call w_r8v('(I5)', [1d0])
    call w_r8v('(E12.4,E12.4)', [1d0])
    call w_iv('(I3)', [1, 2, 3])
    call w_iv('(2I3)', [1, 2, 3])
    call w_iv('(I3,:,'','')', [1, 2, 3])
    call w_iv('(F5.1)', [1])
    call w_iv('(E10.2)', [1])
    call w_iv('(3I4,/,(2I4))', [1, 2, 3, 4, 5, 6, 7, 8])
    call w_tv('(A)', [character(len=3) :: 'ab', 'cde', 'f'])
    call w_tv('(3A)', [character(len=3) :: 'ab', 'cde', 'f'])
    call w_tv('(A2,1X)', [character(len=3) :: 'ab', 'cde', 'f'])
    call w_tv('(I3)', [character(len=3) :: 'ab'])
    call w_tv('(F5.1)', [character(len=3) :: 'ab'])

    ! Several items of different kinds: the program's own formats.
    call begin()
    call it_t(' value:')
    call it_i(42)
    write(u, '(A,I8)', iostat=ios) ' value:', 42
    call stmt('Y', '(A,I8)', ios)
    call finish()
    call begin()
    call it_i(12)
    call it_i(3)
    call it_r8(-1.25d-3)
    write(u, '(1X,I7,1X,I6,1X,G17.8)', iostat=ios) 12, 3, -1.25d-3
    call stmt('Y', '(1X,I7,1X,I6,1X,G17.8)', ios)
    call finish()
    call begin()
    call it_t(' DATE: ')
    call it_i(2024)
    call it_i(3)
    call it_i(7)
    call it_t('  TIME:')
    call it_i(9)
    call it_i(5)
    call it_i(1)
    call it_t('.')
    call it_i(42)
    write(u, '(A7,I4,2I3,A7,3I3,A1,I3)', iostat=ios) ' DATE: ', 2024, 3, 7, '  TIME:', 9, 5, &
        1, '.', 42
    call stmt('Y', '(A7,I4,2I3,A7,3I3,A1,I3)', ios)
    call finish()
    call begin()
    call it_t('x')
    call it_i(5)
    call it_r8(2.5d0)
    call it_l(.true.)
    write(u, '(A,I3,F6.2,L2)', iostat=ios) 'x', 5, 2.5d0, .true.
    call stmt('Y', '(A,I3,F6.2,L2)', ios)
    call finish()
    call begin()
    call it_i(5)
    call it_r8(2.5d0)
    call it_t('abc')
    call it_l(.false.)
    write(u, '(4G10.3)', iostat=ios) 5, 2.5d0, 'abc', .false.
    call stmt('Y', '(4G10.3)', ios)
    call finish()

    ! List-directed output.
    v8 = [zero8, -zero8, 1d0, -1d0, 0.1d0, 1d0 / 3d0, 1d10, 1d15, 1d16, 1d17, 1d-1, 1d-2, &
          0.099999999999999992d0, 1d-10, 1d100, 1d-100, 1d300, huge(1d0), tiny(1d0), 5d-324, &
          123456789d0, 1.5d0, 99999999999999999d0, pinf8, -pinf8, nan8]
    do j = 1, size(v8)
      call w_r8('*', v8(j))
    end do
    v4 = [0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3.0, 1e8, 1e9, 123456789.0, 999999999.0, 1e10, &
          1e-1, 0.099999994, 1e-10, huge(1.0), tiny(1.0), 1.5, pinf4, nan4]
    do j = 1, size(v4)
      call w_r4('*', v4(j))
    end do
    call w_i('*', 0)
    call w_i('*', -2147483647 - 1)
    call w_i8('*', 9223372036854775807_8)
    call w_t('*', 'abc')
    call w_t('*', '')
    call w_l('*', .true.)
    call w_none('*')
    call w_r8v('*', [1d0, 2d0, 3d0])
    call w_r4v('*', [1.0, 2.0])
    call w_iv('*', [1, -2, 3])
    call w_tv('*', [character(len=3) :: 'ab', 'cde'])
    call begin()
    call it_i(1)
    call it_t('ab')
    call it_t('cd')
    call it_l(.true.)
    call it_t('e')
    call it_r8(2.5d0)
    call it_t('f')
    call it_r4(1.5)
    call it_i(7)
    write(u, *, iostat=ios) 1, 'ab', 'cd', .true., 'e', 2.5d0, 'f', 1.5, 7
    call stmt('Y', '*', ios)
    call finish()

    ! Non-advancing writes continue the record.
    call begin()
    call it_t('ab')
    write(u, '(A,3X)', advance='no', iostat=ios) 'ab'
    call stmt('N', '(A,3X)', ios)
    call it_t('c')
    write(u, '(A)', iostat=ios) 'c'
    call stmt('Y', '(A)', ios)
    call it_t('abcdef')
    write(u, '(A)', advance='no', iostat=ios) 'abcdef'
    call stmt('N', '(A)', ios)
    call it_t('X')
    write(u, '(T2,A)', iostat=ios) 'X'
    call stmt('Y', '(T2,A)', ios)
    call it_t('abcdef')
    write(u, '(A)', advance='no', iostat=ios) 'abcdef'
    call stmt('N', '(A)', ios)
    call it_t('X')
    write(u, '(TL2,A)', iostat=ios) 'X'
    call stmt('Y', '(TL2,A)', ios)
    call it_t('abc')
    write(u, '(A)', advance='no', iostat=ios) 'abc'
    call stmt('N', '(A)', ios)
    call it_t('X')
    write(u, '(A,T10)', advance='no', iostat=ios) 'X'
    call stmt('N', '(A,T10)', ios)
    call it_t('Y')
    write(u, '(A)', iostat=ios) 'Y'
    call stmt('Y', '(A)', ios)
    call it_t('abc')
    write(u, '(A)', advance='no', iostat=ios) 'abc'
    call stmt('N', '(A)', ios)
    call it_t('X')
    call it_t('Y')
    write(u, '(A,/,A)', advance='no', iostat=ios) 'X', 'Y'
    call stmt('N', '(A,/,A)', ios)
    call it_t('Z')
    write(u, '(A)', iostat=ios) 'Z'
    call stmt('Y', '(A)', ios)
    call finish()
    call begin()
    call it_r8(1d0)
    call it_r8(2d0)
    call it_r8(3d0)
    write(u, '(F6.2)', advance='no', iostat=ios) 1d0, 2d0, 3d0
    call stmt('N', '(F6.2)', ios)
    call it_i(4)
    write(u, '(I3)', advance='no', iostat=ios) 4
    call stmt('N', '(I3)', ios)
    call it_i(5)
    write(u, '(I3)', advance='no', iostat=ios) 5
    call stmt('N', '(I3)', ios)
    call finish()
    call begin()
    write(u, '(''abc'')', advance='no', iostat=ios)
    call stmt('N', '(''abc'')', ios)
    write(u, '()', iostat=ios)
    call stmt('Y', '()', ios)
    write(u, '()', advance='no', iostat=ios)
    call stmt('N', '()', ios)
    call finish()

    ! Writes into text variables.
    call int_r8(75, '(F10.3)', 3.14159d0)
    call int_r8(75, '(G15.7)', 1d-3)
    call int_r8(8, '(F8.3)', 3.14159d0)
    call int_r8(8, '(F9.3)', 3.14159d0)
    call int_r8(8, '(F7.3,5X)', 3.14159d0)
    call int_r8(8, '(F7.3,T20)', 3.14159d0)
    call int_r8(8, '(F7.3,T20,''x'')', 3.14159d0)
    call int_r8(75, '(F7.3,/)', 3.14159d0)
    call int_r8(75, '(F7.3,F7.3)', 3.14159d0)
    call int_r8(75, '*', 3.14159d0)
    call int_r8(20, '*', 3.14159d0)
    call int_r8(75, '(I5)', 3.14159d0)
    call int_i(75, '(I4)', 13)
    call int_i(3, '(I4)', 13)
    call int_i(4, '(I4)', 13)
    call int_i(75, '(''n='',I0)', 13)
    call int_i(75, '*', 13)
    call int_i(11, '*', 13)
    call int_t(75, '(A)', 'text')
    call int_t(2, '(A)', 'text')
    call int_t(75, '(A10)', 'text')
  end subroutine

  subroutine random_cases(count, seed)
    integer, intent(in) :: count, seed
    integer :: k, n
    integer, allocatable :: s(:)
    character(len=32) :: fmt
    real(8) :: x, r
    real(4) :: x4
    character(len=3), parameter :: codes(7) = [character(len=3) :: 'F', 'E', 'ES', 'EN', 'D', &
                                                'G', '*']
    character(len=3) :: c
    integer :: w, d, e, p

    call random_seed(size=n)
    allocate(s(n))
    s = seed
    call random_seed(put=s)
    do k = 1, count
      call random_number(r)
      c = codes(1 + int(r * size(codes)))
      call random_number(r)
      d = int(r * 12)
      call random_number(r)
      if (r < 0.7) then
        w = d + 7 + int(r * 10)
      else if (r < 0.75) then
        w = 0
      else
        w = d + int((r - 0.75) * 40)
      end if
      call random_number(r)
      e = int(r * 4)
      call random_number(r)
      p = 0
      if (r < 0.2) p = int(r * 20) - 2
      if (c == 'F') then
        write(fmt, '(''('',I0,''P,F'',I0,''.'',I0,'')'')') p, w, d
      else if (c == 'D') then
        write(fmt, '(''('',I0,''P,D'',I0,''.'',I0,'')'')') p, w, d
      else if (c == '*') then
        fmt = '*'
      else if (e == 0) then
        write(fmt, '(''('',I0,''P,'',A,I0,''.'',I0,'')'')') p, trim(c), w, d
      else
        write(fmt, '(''('',I0,''P,'',A,I0,''.'',I0,''E'',I0,'')'')') p, trim(c), w, d, e
      end if
      x = random_value()
      call random_number(r)
      if (r < 0.3) then
        x4 = real(x, 4)
        call w_r4(trim(fmt), x4)
      else
        call w_r8(trim(fmt), x)
      end if
    end do
  end subroutine

  ! A random value: random digits at a random decade, sometimes a short decimal or a tie.
  function random_value() result(x)
    real(8) :: x, r, m
    integer :: ex, digits
    call random_number(r)
    ex = int(r * 40) - 20
    if (r < 0.05) ex = int(r * 12000) - 300
    call random_number(m)
    call random_number(r)
    if (r < 0.4) then
      digits = 1 + int(r * 15)
      m = anint(m * 10d0**digits) / 10d0**digits
      call random_number(r)
      if (r < 0.3) m = m + 0.5d0 * 10d0**(-digits)
    end if
    x = m * 10d0**ex
    call random_number(r)
    if (r < 0.15) then
      ! A power of ten or one of its neighbours, where the E, EN and G forms change.
      x = 10d0**ex
      call random_number(r)
      if (r < 0.3) x = nearest(x, -1d0)
      if (r > 0.7) x = nearest(x, 1d0)
    end if
    call random_number(r)
    if (r < 0.5) x = -x
    call random_number(r)
    if (r < 0.02) x = 0
  end function

  subroutine input_cases()
    character(len=16), allocatable :: ff(:)
    integer :: i

    ! Integers.
    call one_i('(I5)', '1 2  ')
    call one_i('(I5)', '     ')
    call one_i('(I5)', '')
    call one_i('(I5)', ' -12 ')
    call one_i('(I5)', '+ 12')
    call one_i('(I5)', '- ')
    call one_i('(I1)', '-')
    call one_i('(I5)', '1.5')
    call one_i('(I5)', '12,34')
    call one_i('(I12)', '99999999999')
    call one_i('(I12)', '2147483647')
    call one_i('(I12)', '-2147483648')
    call one_i('(I12)', '2147483648')
    call one_i('(BZ,I5)', '1 2  ')
    call one_i('(BN,I5)', '1 2  ')
    call one_i('(BZ,I5)', '1 2')
    call one_i('(I3)', '12345')
    call one_i('(I5)', 'a')
    call one_i('(I5.3)', '   42')
    call one_i('(G5.1)', '  -42')
    call one_i('(2X,I3)', 'ab123')
    call one_i('(T3,I3)', 'ab123')
    call one_i('(F5.1)', '12')

    ! Reals: the implied decimal point, exponents, blanks and the scale factor.
    ff = [character(len=16) :: '(F5.2)', '(F8.2)', '(BZ,F5.2)', '(E10.3)', '(G10.3)', '(D10.3)', &
          '(2P,F8.2)', '(-2P,F8.2)', '(F3.1)', '(F8.0)', '(ES10.3)', '(EN10.3)', '(BZ,F8.2)']
    do i = 1, size(ff)
      call one_r8(trim(ff(i)), '123')
      call one_r8(trim(ff(i)), '1 2 3')
      call one_r8(trim(ff(i)), '12   ')
      call one_r8(trim(ff(i)), '1.5E3')
      call one_r8(trim(ff(i)), '15E1')
      call one_r8(trim(ff(i)), '-1.5')
    end do
    call one_r8('(F8.2)', '1.5e3')
    call one_r8('(F8.2)', '1.5+3')
    call one_r8('(F8.2)', '1.5-3')
    call one_r8('(F8.2)', '1.5D3')
    call one_r8('(F8.2)', '1.5d-3')
    call one_r8('(F8.2)', '1.5Q3')
    call one_r8('(F8.2)', '15+1')
    call one_r8('(F8.2)', '.5')
    call one_r8('(F8.2)', '+.5')
    call one_r8('(F8.2)', '5.')
    call one_r8('(F8.2)', '1e5')
    call one_r8('(F8.2)', '1.2.3')
    call one_r8('(F8.2)', 'abc')
    call one_r8('(F8.2)', '1e')
    call one_r8('(F8.2)', '+')
    call one_r8('(F8.2)', '-')
    call one_r8('(F8.2)', '.')
    call one_r8('(F8.2)', '1-')
    call one_r8('(F8.2)', 'e5')
    call one_r8('(F8.2)', '1.5 E 3')
    call one_r8('(F8.2)', '1.5E 3')
    call one_r8('(F8.2)', 'Inf')
    call one_r8('(F9.2)', '-Infinity')
    call one_r8('(F8.2)', 'NaN')
    call one_r8('(F8.2)', '1.5,2')
    call one_r8('(F8.2)', '1.5E+3')
    call one_r8('(F8.2)', '1.5E+')
    call one_r8('(F8.2)', '  1.5  ')
    call one_r8('(F8.2)', ' 1 . 5 ')
    call one_r8('(F8.2)', '1E400')
    call one_r8('(F8.2)', '-1E400')
    call one_r8('(F8.2)', '1E-400')
    call one_r8('(F8.2)', '0x10')
    call one_r8('(F8.2)', '-0.0')
    call one_r8('(F40.0)', '0.1000000000000000055511151231257827')
    call one_r8('(F30.0)', '2.2250738585072011e-308')
    call one_r8('(F30.0)', '4.9406564584124654e-324')
    call one_r8('(F30.0)', '123456789012345678901234567890')
    call one_r8('(I5)', '12')
    call one_r8('(F0.2)', '12')
    call one_r4('(F10.0)', '0.1')
    call one_r4('(F10.0)', '16777217')
    call one_r4('(F10.0)', '1e39')
    call one_r4('(F10.0)', '1.4e-45')
    call one_r4('(E15.0)', '3.4028235e38')
    call one_r4('(F10.2)', '12345')

    ! Logicals.
    ff = [character(len=16) :: '(L5)', '(L1)', '(G5.1)']
    do i = 1, size(ff)
      call one_l(trim(ff(i)), 'T')
      call one_l(trim(ff(i)), '.TRUE.')
      call one_l(trim(ff(i)), '  F')
      call one_l(trim(ff(i)), 't')
      call one_l(trim(ff(i)), '.f')
      call one_l(trim(ff(i)), 'x')
      call one_l(trim(ff(i)), '')
      call one_l(trim(ff(i)), '.')
      call one_l(trim(ff(i)), ' .Tx')
    end do

    ! Texts.
    ff = [character(len=16) :: '(A)', '(A5)', '(A2)', '(A10)', '(G5.1)', '(3X,A)', '(T4,A4)', &
          '(A3,TL2,A)', '(I3)']
    do i = 1, size(ff)
      call one_t(trim(ff(i)), 'abcdefg', 3)
      call one_t(trim(ff(i)), 'ab', 3)
      call one_t(trim(ff(i)), 'ab,cd', 3)
      call one_t(trim(ff(i)), '', 3)
      call one_t(trim(ff(i)), ' ''q'' x ', 5)
    end do

    ! Several values, records and positions.
    call rbegin('12 34 56~78 90')
    call rd_iv('Y', '(3I3)', [-1, -1, -1])
    call rd_iv('Y', '(3I3)', [-1, -1, -1])
    call rd_iv('Y', '(3I3)', [-1, -1, -1])
    call rend()
    call rbegin('12 34 56~78 90~11')
    call rd_iv('Y', '(I3)', [-1, -1, -1])
    call rd_iv('Y', '(I3)', [-1, -1, -1])
    call rend()
    call rbegin('12 34 56~78 90~11~22')
    call rd_iv('Y', '(I3/I3)', [-1, -1, -1])
    call rd_iv('Y', '(3/,I3)', [-1])
    call rend()
    call rbegin('1,2,3~4 , 5,6')
    call rd_iv('Y', '(3I5)', [-1, -1, -1])
    call rd_iv('Y', '(3I5)', [-1, -1, -1])
    call rend()
    call rbegin('1.5,2.5,,3.5')
    call rd_r8v('Y', '(4F10.0)', [-1d0, -1d0, -1d0, -1d0])
    call rend()
    call rbegin('abcdef~ghijkl')
    call rd_tv('Y', '(A2,1X,A2)', [character(len=2) :: '##', '##'])
    call rd_tv('Y', '(T3,A2,T1,A2,TR1,A1)', [character(len=2) :: '##', '##', '##'])
    call rend()
    call rbegin('1 2 3~4 5 6~7')
    call rd_iv('Y', '(I2,(I2))', [-1, -1, -1, -1, -1, -1])
    call rend()
    call rbegin('1 2~3 4')
    call rd_iv('Y', '(I2,:,''x'')', [-1])
    call rd_iv('Y', '(2I2,''x'')', [-1, -1])
    call rend()
    call rbegin('12345~678')
    call rd_none('Y', '()')
    call rd_iv('Y', '(I3)', [-1])
    call rd_none('Y', '(I5)')
    call rend()
    call rbegin('1 2 3')
    call rd_iv('Y', '(2I2)', [-1, -1, -1])
    call rend()
    call rbegin('1 2 3')
    call rd_iv('Y', '(I2,F5.1)', [-1, -1])
    call rend()
    call rbegin('1 2 3')
    call rd_iv('Y', '(10X,I2,TL5,I2)', [-1, -1])
    call rend()

    ! Non-advancing reads: the record stays open; running past its end.
    call rbegin('12345~678~abc~9')
    call rd_i('N', '(I3)', -1)
    call rd_i('N', '(I3)', -1)
    call rd_i('N', '(I3)', -1)
    call rd_iv('N', '(I3,I3)', [-1, -1])
    call rd_t('N', '(A)', '#####')
    call rd_t('N', '(A)', '#####')
    call rend()
    call rbegin('12345~678~9')
    call rd_i('N', '(I5)', -1)
    call rd_i('N', '(I1)', -1)
    call rd_i('N', '(T2,I1)', -1)
    call rd_i('N', '(I1)', -1)
    call rd_i('N', '(T5,I1)', -1)
    call rd_i('Y', '(I5)', -1)
    call rd_i('Y', '(I5)', -1)
    call rend()
    call rbegin('12345~678~abc~9')
    call rd_t('N', '(A2)', '#####')
    call rd_t('N', '(A)', '#####')
    call rd_t('N', '(A)', '#####')
    call rd_t('N', '(3X,A)', '#####')
    call rd_t('N', '(A)', '#####')
    call rd_r8('N', '(F5.2)', -1d0)
    call rend()
    call rbegin('12345~678~abc~9')
    call rd_iv('N', '(I2,/,I2)', [-1, -1])
    call rd_i('N', '(I2)', -1)
    call rd_t('Y', '(A)', '#####')
    call rd_i('Y', '(I2)', -1)
    call rd_i('Y', '(I2)', -1)
    call rend()
    call rbegin('12345~678')
    call rd_i('N', '(I2)', -1)
    call rd_i('Y', '*', -1)
    call rd_i('Y', '*', -1)
    call rend()
    call rbegin('12345~678')
    call rd_i('N', '(I2)', -1)
    call rd_i('N', '(TL1,I2)', -1)
    call rd_i('N', '(TL5,I2)', -1)
    call rd_none('N', '()')
    call rd_i('Y', '(I2)', -1)
    call rend()
    call rbegin('1.5 2.5')
    call rd_r8('N', '(F4.1)', -1d0)
    call rd_r8('N', '(F4.1)', -1d0)
    call rd_r8('N', '(F4.1)', -1d0)
    call rend()
    call rbegin('abc')
    call rd_i('N', '(I2)', -1)
    call rend()

    ! List-directed reading.
    call list4('1 2 3 4')
    call list4('1,2,3,4')
    call list4('1, 2 ,3 , 4')
    call list4('1,,3,4')
    call list4('1, ,3,4')
    call list4(',2,3,4')
    call list4('1,2/~5 6')
    call list4('1 2~3 4')
    call list4('1 2,~,4')
    call list4('1 2,~3,4')
    call list4('1 2~~3 4')
    call list4('2*5 7 8')
    call list4('2* 7 8')
    call list4('2*,7 8')
    call list4('4*9')
    call list4('5*9~7')
    call list4('1.5D3 +.5 1e5 5.')
    call list4('1.5+3 -1.5-3 2 3')
    call list4('1 abc 3 4')
    call list4('1 2')
    call list4('1 2 3 4 5 6~9')
    call list4('1/')
    call list4('/')
    call list4('1 2 3 4/ junk')
    call list4('1;2;3;4')
    call list4('1' // char(9) // '2' // char(9) // '3 4')
    call list4('  1  2  3  4  ')
    call list4('inf -Infinity nan 1')
    call list4('1 2 3 4,')
    call list4('0*5 1 2 3')
    call list4('1 2 3 4e')
    call list4('1,2,3,,')
    call list4('1 2 3 +')
    call list4('1 2 3 1.5E+')
    call list4('2*1.5/')
    call list4('1 2 3 ''4''')
    call list4('1 2 3 T')
    call list4('1 2 3 0.5q1')
    call list4('1 2 3 1e400')
    call list4('0.1 0.2 0.3 16777217')
    call list4('')
    call list4('~~')
    call rbegin('1 2 3 4~5 6 7 8')
    call rd_iv('Y', '*', [-1, -1, -1, -1])
    call rend()
    call rbegin('1 2.5 3 4')
    call rd_iv('Y', '*', [-1, -1, -1, -1])
    call rend()
    call rbegin('1 2e1 3 4')
    call rd_iv('Y', '*', [-1, -1, -1, -1])
    call rend()
    call rbegin('1 +2 -3 4')
    call rd_iv('Y', '*', [-1, -1, -1, -1])
    call rend()
    call rbegin('1 3000000000 3 4')
    call rd_iv('Y', '*', [-1, -1, -1, -1])
    call rend()
    call rbegin('abc def ghi jkl')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('''ab c'',"d""e" ''f''''g'' h')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('abcdefgh,ij,,kl')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('''ab~cd'' x y z')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('2*ab 3*''x''')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('a/b c d e')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('ab''cd ef gh ij')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('1.5 2 3 4')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('  "abcdefghijklmnop" x y z')
    call rd_tv('Y', '*', [character(len=5) :: '#', '#', '#', '#'])
    call rend()
    call rbegin('''unterminated~')
    call rd_tv('Y', '*', [character(len=5) :: '#'])
    call rend()
    call rbegin('T .false. F x')
    call rd_lv('Y', '*', [.false., .false., .false., .false.])
    call rend()
    call rbegin('.TRUE. t f .f')
    call rd_lv('Y', '*', [.false., .false., .false., .false.])
    call rend()
    call rbegin('Tx Fy .tz f')
    call rd_lv('Y', '*', [.false., .false., .false., .false.])
    call rend()
    call rbegin('.t, ,F,T')
    call rd_lv('Y', '*', [.false., .false., .false., .false.])
    call rend()
    call rbegin('1 2~3 4~5')
    call rd_i('Y', '*', -1)
    call rd_none('Y', '*')
    call rd_i('Y', '*', -1)
    call rd_i('Y', '*', -1)
    call rend()
  end subroutine

end program format_cases
